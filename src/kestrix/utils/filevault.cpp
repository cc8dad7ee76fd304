// kestrix.utils.filevault: the persist provider that keeps one file per key
// in the persist directory, holding exactly the bytes last stored. It derives
// from the persist-provider interface, so it is made by calling its metaclass.
//
// A store writes a temporary file beside the target, syncs it and renames it
// over the old file, so a crash or a failed write never leaves a half-written
// state: the previous one stays readable. A load answers None only when there
// is no such file; any other failure to read passes out, since reading a good
// state as "none saved" would start the run afresh and overwrite it.
#include "common/pyclass.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using py::arg;

// Raises the operating system's error (OSError subclass chosen by errno)
// naming `filename`, as the interpreter's own file functions do.
[[noreturn]] void raise_os_error(int err, py::handle filename) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
    throw py::error_already_set();
}

struct KeyPath {
    py::object path;  // the joined path as the platform's path join makes it
    std::string file; // its encoded form, for the system calls
    size_t key_size;  // length of the key at the end of `file`
};

// The file of `key` in the persist directory. Keys come from whoever
// registers objects; one with a directory part (or "." / "..") could name a
// file outside the directory, so it is refused.
KeyPath key_path(py::object self, py::object key) {
    py::module_ os = kx::module("os");
    KeyPath kp;
    kp.path = os.attr("path").attr("join")(self.attr("_path"), key);
    std::string name = os.attr("fsencode")(key).cast<std::string>();
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        kx::raise_value(PyExc_ValueError,
                        py::str("persist key must be a plain file name: {!r}").format(key));
    kp.file = os.attr("fsencode")(kp.path).cast<std::string>();
    if (kp.file.find('\0') != std::string::npos)
        kx::raise(PyExc_ValueError, "embedded null byte");
    kp.key_size = name.size();
    return kp;
}

// A fresh name in the directory of the target; hidden, so a listing of the
// directory shows state files only.
std::string temp_name(const KeyPath &kp, unsigned long long salt) {
    char suffix[40];
    std::snprintf(suffix, sizeof suffix, ".tmp-%d-%016llx", static_cast<int>(getpid()), salt);
    return kp.file.substr(0, kp.file.size() - kp.key_size) + suffix;
}

int write_all(int fd, const char *data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

// Writes `data` to a temporary file beside the target and renames it over the
// target. 0 on success, else the errno of the failing step; the temporary file
// never outlives a failure.
int replace_file(const KeyPath &kp, const char *data, size_t size) {
    std::random_device device;
    std::mt19937_64 rng((static_cast<unsigned long long>(device()) << 32) ^
                        static_cast<unsigned long long>(
                            std::chrono::steady_clock::now().time_since_epoch().count()));
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = temp_name(kp, rng());
        // 0666 under the umask: the same modes a plainly created file gets.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            break;
    }
    if (fd < 0)
        return errno;

    int err = write_all(fd, data, size);
    if (err == 0 && ::fsync(fd) != 0)
        err = errno;
    if (::close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0 && ::rename(temp.c_str(), kp.file.c_str()) != 0)
        err = errno;
    if (err != 0) {
        ::unlink(temp.c_str());
        return err;
    }

    // Make the rename itself durable; a file system that cannot sync a
    // directory (EINVAL) has nothing more to offer.
    std::string dir = kp.file.substr(0, kp.file.size() - kp.key_size);
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return 0;
    if (::fsync(dfd) != 0 && errno != EINVAL)
        err = errno;
    ::close(dfd);
    return err;
}

void provider_init(py::object self, py::object path) {
    self.attr("_path") = path;
    // The directory is a convenience: a provider over an unusable path is still
    // built, and its stores report the failure.
    try {
        kx::module("os").attr("makedirs")(path, py::arg("exist_ok") = true);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception))
            throw;
    }
}

void provider_store(py::object self, py::object key, py::object value) {
    if (!PyBytes_Check(value.ptr()))
        kx::raise(PyExc_AssertionError, "value must be bytes");
    KeyPath kp = key_path(self, key);
    char *data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(value.ptr(), &data, &size) != 0)
        throw py::error_already_set();
    int err;
    {
        py::gil_scoped_release unlocked;
        err = replace_file(kp, data, static_cast<size_t>(size));
    }
    if (err != 0)
        raise_os_error(err, kp.path);
}

// The whole file, or an errno (-1 stands for "no such file").
int read_file(const std::string &file, std::string &out) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return (errno == ENOENT || errno == ENOTDIR) ? -1 : errno;
    int err = 0;
    struct stat st;
    if (::fstat(fd, &st) != 0)
        err = errno;
    else if (S_ISDIR(st.st_mode))
        err = EISDIR;
    else {
        // Room for one byte past the announced size: a file that grew meanwhile
        // is still read whole.
        size_t len = 0;
        out.resize(static_cast<size_t>(st.st_size) + 1);
        for (;;) {
            if (len == out.size())
                out.resize(out.size() * 2);
            ssize_t n = ::read(fd, &out[len], out.size() - len);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                err = errno;
                break;
            }
            if (n == 0)
                break;
            len += static_cast<size_t>(n);
        }
        out.resize(len);
    }
    ::close(fd);
    return err;
}

py::object provider_load(py::object self, py::object key, py::object /*large_file*/) {
    KeyPath kp = key_path(self, key);
    std::string content;
    int err;
    {
        py::gil_scoped_release unlocked;
        err = read_file(kp.file, content);
    }
    if (err == -1)
        return py::none();
    if (err != 0)
        raise_os_error(err, kp.path);
    return py::bytes(content);
}

} // namespace

KX_MODULE(m) {
    m.doc() = "Persist provider keeping one file per key in a directory.";

    py::object base = kx::module("kestrix.interface").attr("AbstractPersistProvider");
    m.attr("AbstractPersistProvider") = base;

    m.attr("DiskPersistProvider") =
        kx::ClassBuilder(py::type::of(base), "DiskPersistProvider", py::make_tuple(base),
                         KX_MODULE_PATH)
            .doc("Keeps the state of each key as one file, named by the key, in the persist "
                 "directory (created when the provider is built).")
            .def("__init__", &provider_init, arg("self"), arg("path") = "./persist")
            .def("store", &provider_store, arg("self"), arg("key"), arg("value"),
                 "Replaces the file of key with exactly value (bytes), atomically.")
            .def("load", &provider_load, arg("self"), arg("key"), arg("large_file") = false,
                 "The bytes stored under key, or None when there is no such file.")
            .finish();
}
