// The reader calls only blosc's context functions (blosc_decompress_ctx with one
// thread, blosc_cbuffer_validate): no global state, no thread pool, no
// blosc_init, so it is safe from any thread and starts none.
#include "bcolz/bcolz.h"

#include <blosc.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <unordered_set>

namespace kx::bcolz {

namespace {

// An empty dir gives name alone, which is a path relative to the working directory. Callers that
// take a root from outside therefore test for an empty one first.
std::string join(const std::string &dir, const std::string &name) {
    if (dir.empty() || dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

// ENOENT and ENOTDIR both become NotFound, since a plain file in the middle of the path means the
// target is absent just as a missing entry does. The error number comes in as an argument because
// building the message may change errno.
[[noreturn]] void throw_errno(const std::string &path, const char *doing, int err) {
    std::string msg = std::string(doing) + ": " + std::strerror(err);
    if (err == ENOENT || err == ENOTDIR)
        throw NotFound(path, msg);
    throw Error(path, msg);
}

// Closes a descriptor on every exit path.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
    // A copy would close the same descriptor twice, and the second close could hit an unrelated
    // file that had been given the number in between.
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

// Reads exactly n bytes at offset off, or reports how many the file really had.
void pread_exact(int fd, void *buf, size_t n, off_t off, const std::string &path) {
    auto *p = static_cast<unsigned char *>(buf);
    size_t done = 0;
    // pread may return fewer bytes than asked for, so the loop continues from what has arrived.
    // The position is passed in each call, so the descriptor's own offset is neither used nor
    // moved.
    while (done < n) {
        ssize_t got = ::pread(fd, p + done, n - done, off + static_cast<off_t>(done));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw_errno(path, "cannot read", errno);
        }
        // Zero means end of file. With off 16, n 100 and 40 bytes received, the message says it
        // ended after 56 bytes with 116 expected.
        if (got == 0)
            throw Error(path, "truncated: ended after " + std::to_string(off + done) + " bytes, " +
                                  std::to_string(off + n) + " expected");
        done += static_cast<size_t>(got);
    }
}

std::string read_text(const std::string &path) {
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0)
        throw_errno(path, "cannot open", errno);
    struct stat st;
    if (::fstat(f.fd, &st) != 0)
        throw_errno(path, "cannot stat", errno);
    // Opening a directory read-only succeeds, so it has to be turned away here. The size used
    // below is also only meaningful for a regular file.
    if (!S_ISREG(st.st_mode))
        throw Error(path, "not a regular file");
    // The length is fixed by the fstat above: a file that shrinks before the read ends is reported
    // as truncated, and bytes added later are not read.
    std::string text(static_cast<size_t>(st.st_size), '\0');
    pread_exact(f.fd, text.data(), text.size(), 0, path);
    return text;
}

// Callers look up keys in the result straight away, so a valid JSON file whose top level is a list
// or a number is refused here with its path.
Json read_object(const std::string &path) {
    Json j = Json::parse(read_text(path), path);
    if (!j.is_object())
        throw Error(path, "expected a JSON object");
    return j;
}

// stat follows symbolic links, so a link to a directory passes.
void require_directory(const std::string &path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        throw_errno(path, "cannot open", errno);
    if (!S_ISDIR(st.st_mode))
        throw Error(path, "not a directory");
}

// Putting the value together byte by byte works at any alignment and on any host byte order. Each
// byte is widened before its shift, as a top byte of 0x80 or more would not fit a signed int.
// Bytes 00 00 10 00 give 0x00100000, or 1048576.
uint32_t le32(const unsigned char *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
int64_t le64(const unsigned char *p) {
    uint64_t v = 0;
    // Runs from the most significant byte, p[7], down to p[0], pushing earlier bytes up by eight
    // bits each time.
    for (int k = 7; k >= 0; --k)
        v = v << 8 | p[k];
    return static_cast<int64_t>(v);
}

// A byte buffer that grows without zero-filling: every byte used is written first.
struct Buffer {
    std::unique_ptr<unsigned char[]> bytes;
    size_t capacity = 0;
    // Growing throws away the old contents, so callers ask for the full size before writing. A
    // request that fits returns the same memory with its old bytes, and the pointer holds until
    // the next growth or trim.
    unsigned char *ensure(size_t n) {
        if (n > capacity) {
            bytes.reset(new unsigned char[n]);
            capacity = n;
        }
        return bytes.get();
    }
    unsigned char *data() const { return bytes.get(); }
    // A huge chunk should not pin its buffer for the life of the thread.
    void trim() {
        // The limit is 64 MiB, and a buffer of exactly that size is kept. Capacity must go back to
        // 0 along with the pointer, or the next ensure would return null.
        if (capacity > (size_t(64) << 20))
            bytes.reset(), capacity = 0;
    }
};

// The compressed bytes of one chunk, kept per thread so that repeated reads do not
// allocate and concurrent reads of one column do not share a buffer.
Buffer &scratch_buffer() {
    // The reference is to the calling thread's own buffer, shared by all columns that thread
    // reads. Its contents last only until the thread's next chunk load.
    thread_local Buffer buffer;
    return buffer;
}

constexpr size_t kHeaderBytes = 16; // bcolz's bloscpack header
constexpr size_t kBloscHeaderBytes = 16;

} // namespace

// ---------------------------------------------------------------------- DType

std::string DType::numpy_str() const {
    // The inverse of parse for the array-protocol form. Single-byte kinds carry '|' because byte
    // order means nothing for them, the wider ones '<'. Only Bytes needs itemsize, so a width of
    // 12 gives "|S12".
    switch (kind) {
    case Kind::Bool:
        return "|b1";
    case Kind::Int8:
        return "|i1";
    case Kind::UInt8:
        return "|u1";
    case Kind::Int16:
        return "<i2";
    case Kind::UInt16:
        return "<u2";
    case Kind::Int32:
        return "<i4";
    case Kind::UInt32:
        return "<u4";
    case Kind::Int64:
        return "<i8";
    case Kind::UInt64:
        return "<u8";
    case Kind::Float32:
        return "<f4";
    case Kind::Float64:
        return "<f8";
    case Kind::Bytes:
        return "|S" + std::to_string(itemsize);
    }
    return "";
}

// Tries the plain names first, then the array-protocol form. "<u4" misses the table, loses its
// '<', and leaves kind 'u' and size 4, which gives UInt32 of 4 bytes. Whatever is not supported
// throws std::invalid_argument, to which the CArray constructor adds the file's path.
DType DType::parse(const std::string &text) {
    static const struct {
        const char *name;
        Kind kind;
        size_t size;
    } names[] = {
        {"bool", Kind::Bool, 1},       {"int8", Kind::Int8, 1},       {"int16", Kind::Int16, 2},
        {"int32", Kind::Int32, 4},     {"int64", Kind::Int64, 8},     {"uint8", Kind::UInt8, 1},
        {"uint16", Kind::UInt16, 2},   {"uint32", Kind::UInt32, 4},   {"uint64", Kind::UInt64, 8},
        {"float32", Kind::Float32, 4}, {"float64", Kind::Float64, 8},
    };
    for (const auto &n : names)
        if (text == n.name)
            return DType{n.kind, n.size};

    // Array-protocol form: [byte order] kind size, e.g. "<u4", "|b1", "S12".
    std::string_view s(text);
    char order = 0;
    if (!s.empty() && (s[0] == '<' || s[0] == '>' || s[0] == '=' || s[0] == '|')) {
        order = s[0];
        s.remove_prefix(1);
    }
    // At least a kind letter and one digit must remain, which makes reading s[0] valid both here
    // and after the letter is removed.
    if (s.size() < 2)
        throw std::invalid_argument("unsupported dtype '" + text + "'");
    char kind = s[0];
    s.remove_prefix(1);
    // A leading zero rules out "S0" and spellings such as "i04". Nine digits at most keep the size
    // under 1,000,000,000, so the int arithmetic in the switch below cannot overflow.
    if (s[0] == '0' || s.size() > 9)
        throw std::invalid_argument("unsupported dtype '" + text + "'");
    size_t size = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            throw std::invalid_argument("unsupported dtype '" + text + "'");
        size = size * 10 + static_cast<size_t>(c - '0');
    }
    // Byte strings return before the byte-order test, since their bytes have no order to swap:
    // ">S12" is accepted as 12 bytes.
    if (kind == 'S')
        return DType{Kind::Bytes, size};
    Kind k;
    switch (kind * 16 + static_cast<int>(size)) {
    case 'b' * 16 + 1:
        k = Kind::Bool;
        break;
    case 'i' * 16 + 1:
        k = Kind::Int8;
        break;
    case 'i' * 16 + 2:
        k = Kind::Int16;
        break;
    case 'i' * 16 + 4:
        k = Kind::Int32;
        break;
    case 'i' * 16 + 8:
        k = Kind::Int64;
        break;
    case 'u' * 16 + 1:
        k = Kind::UInt8;
        break;
    case 'u' * 16 + 2:
        k = Kind::UInt16;
        break;
    case 'u' * 16 + 4:
        k = Kind::UInt32;
        break;
    case 'u' * 16 + 8:
        k = Kind::UInt64;
        break;
    case 'f' * 16 + 4:
        k = Kind::Float32;
        break;
    case 'f' * 16 + 8:
        k = Kind::Float64;
        break;
    default:
        throw std::invalid_argument("unsupported dtype '" + text + "'");
    }
    // Data are used as they lie in memory, so only little-endian multi-byte types work.
    if (order == '>' && size > 1)
        throw std::invalid_argument("unsupported dtype '" + text + "' (big-endian)");
    return DType{k, size};
}

// --------------------------------------------------------------------- CArray

struct CArray::Impl {
    std::string path;
    DType dtype{Kind::Bool, 1};
    int64_t size = 0;
    int64_t chunklen = 1;
    Json attrs;
    // Stays -1 for a column without rows, where no read gets as far as opening a chunk.
    int datafd = -1; // data/, opened once; chunk files are opened relative to it
    // The last chunk decompressed for a partial read, rows as numpy holds them.
    mutable std::mutex cache_mutex;
    // Chunk number held in cached, or -1 for none. Both fields may be touched only under
    // cache_mutex.
    mutable int64_t cached_chunk = -1;
    mutable Buffer cached;

    ~Impl() {
        if (datafd >= 0)
            ::close(datafd);
    }

    // Serves error messages only; load_chunk opens the bare file name relative to datafd, so the
    // two spellings must stay the same.
    std::string chunk_path(int64_t i) const {
        return join(join(path, "data"), "__" + std::to_string(i) + ".blp");
    }

    // Reads and checks chunk i; leaves its blosc buffer in buf and returns the
    // uncompressed size its header gives.
    size_t load_chunk(int64_t i, Buffer &buf) const;
    // Copies rows [from, to), counted from the start of the column, into out. They must not be
    // empty and must all lie in chunk i.
    void read_chunk(int64_t i, int64_t from, int64_t to, unsigned char *out) const;
};

// Reads the metadata in full and checks it before any data is touched, so that read can do its
// arithmetic without overflow tests. Chunk files are not looked at here: a missing or damaged one
// shows up at the first read that needs it.
CArray::CArray(const std::string &rootdir) : impl_(std::make_unique<Impl>()) {
    Impl &m = *impl_;
    m.path = rootdir;
    if (rootdir.empty())
        throw NotFound(rootdir, "empty path");
    require_directory(rootdir);

    const std::string storage_path = join(rootdir, "meta/storage");
    Json storage = read_object(storage_path);
    const Json *dt = storage.find("dtype");
    if (!dt || !dt->is_string())
        throw Error(storage_path, "no \"dtype\" text");
    try {
        m.dtype = DType::parse(dt->as_string());
    } catch (const std::invalid_argument &e) {
        throw Error(storage_path, e.what());
    }
    // The limits below divide by the width.
    if (m.dtype.itemsize == 0)
        throw Error(storage_path, "dtype of zero width");
    const Json *cl = storage.find("chunklen");
    if (!cl || !cl->is_int() || cl->as_int() <= 0)
        throw Error(storage_path, "\"chunklen\" is not a positive integer");
    m.chunklen = cl->as_int();
    // Dividing the limit instead of multiplying the row count avoids overflow. As blosc's limit is
    // below INT_MAX, every accepted chunk's byte size fits the int that blosc_decompress_ctx
    // returns.
    if (static_cast<uint64_t>(m.chunklen) > BLOSC_MAX_BUFFERSIZE / m.dtype.itemsize)
        throw Error(storage_path, "chunk of " + std::to_string(m.chunklen) + " rows of " +
                                      std::to_string(m.dtype.itemsize) +
                                      " bytes is larger than a blosc chunk can be");

    const std::string sizes_path = join(rootdir, "meta/sizes");
    Json sizes = read_object(sizes_path);
    const Json *shape = sizes.find("shape");
    if (!shape || !shape->is_array() || shape->size() == 0 || !shape->as_array()[0].is_int() ||
        shape->as_array()[0].as_int() < 0)
        throw Error(sizes_path, "\"shape\" is not a list starting with a row count");
    if (shape->size() > 1)
        throw Error(sizes_path, "columns of more than one dimension are not supported");
    m.size = shape->as_array()[0].as_int();
    // Keeps rows times width within int64_t, which the nbytes comparison below and the byte
    // offsets in read depend on.
    if (static_cast<uint64_t>(m.size) >
        static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / m.dtype.itemsize)
        throw Error(sizes_path, "row count " + std::to_string(m.size) + " is too large");
    const Json *nbytes = sizes.find("nbytes");
    if (!nbytes || !nbytes->is_int())
        throw Error(sizes_path, "\"nbytes\" is not an integer");
    // The two files must tell the same story: 25 rows of 8 bytes need an nbytes of exactly 200. A
    // dtype of the wrong width is caught here too, unless the column is empty.
    if (nbytes->as_int() != m.size * static_cast<int64_t>(m.dtype.itemsize))
        throw Error(sizes_path, "\"nbytes\" " + std::to_string(nbytes->as_int()) +
                                    " disagrees with " + std::to_string(m.size) + " rows of " +
                                    std::to_string(m.dtype.itemsize) + " bytes");

    // Required even when there are no attributes; without the file the constructor throws
    // NotFound.
    m.attrs = read_object(join(rootdir, "__attrs__"));

    // An empty column never opens data/, so that directory may be absent.
    if (m.size > 0) {
        const std::string data = join(rootdir, "data");
        m.datafd = ::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (m.datafd < 0)
            throw_errno(data, "cannot open", errno);
    }
}

// Defaulted here rather than in the class because destroying Impl needs its full definition. A
// moved-from CArray has no Impl, so it may only be destroyed or assigned to.
CArray::~CArray() = default;
CArray::CArray(CArray &&) noexcept = default;
CArray &CArray::operator=(CArray &&) noexcept = default;

const std::string &CArray::path() const { return impl_->path; }
int64_t CArray::size() const { return impl_->size; }
const DType &CArray::dtype() const { return impl_->dtype; }
int64_t CArray::chunklen() const { return impl_->chunklen; }
const Json &CArray::attrs() const { return impl_->attrs; }

// Checks both headers against the file size and the column's metadata before reading the
// compressed bytes. The buffer is thus never sized beyond the file, nor the decompressed size
// beyond one full chunk.
size_t CArray::Impl::load_chunk(int64_t i, Buffer &buf) const {
    const std::string name = "__" + std::to_string(i) + ".blp";
    Fd f(::openat(datafd, name.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) {
        const std::string p = chunk_path(i);
        if (errno == ENOENT)
            throw NotFound(p, "missing chunk file (meta/sizes gives " + std::to_string(size) +
                                  " rows in chunks of " + std::to_string(chunklen) + ")");
        throw_errno(p, "cannot open", errno);
    }
    struct stat st;
    if (::fstat(f.fd, &st) != 0)
        throw_errno(chunk_path(i), "cannot stat", errno);
    if (!S_ISREG(st.st_mode))
        throw Error(chunk_path(i), "not a regular file");
    const uint64_t file_size = static_cast<uint64_t>(st.st_size);
    if (file_size < kHeaderBytes + kBloscHeaderBytes)
        throw Error(chunk_path(i), "truncated: " + std::to_string(file_size) +
                                       " bytes, shorter than the 32 bytes of its headers");

    // One read fetches both headers: 16 bytes of bloscpack, then the 16 that open the blosc
    // buffer.
    unsigned char h[kHeaderBytes + kBloscHeaderBytes];
    pread_exact(f.fd, h, sizeof h, 0, chunk_path(i));
    if (std::memcmp(h, "blpk", 4) != 0)
        throw Error(chunk_path(i), "not a bcolz chunk (no \"blpk\" mark)");
    if (h[4] != 1)
        throw Error(chunk_path(i), "unknown chunk format version " + std::to_string(h[4]));
    if (le64(h + 8) != 1)
        throw Error(chunk_path(i),
                    "chunk file says it holds " + std::to_string(le64(h + 8)) + " chunks, not 1");
    const unsigned char *bh = h + kHeaderBytes;
    const uint32_t nbytes = le32(bh + 4), blocksize = le32(bh + 8), ctbytes = le32(bh + 12);
    if (ctbytes < kBloscHeaderBytes)
        throw Error(chunk_path(i),
                    "corrupt chunk header: compressed size " + std::to_string(ctbytes));
    // ctbytes counts the blosc header too, so only the first 16 bytes come on top: a ctbytes of
    // 1000 needs a file of at least 1016. Bytes beyond that are ignored.
    if (kHeaderBytes + uint64_t(ctbytes) > file_size)
        throw Error(chunk_path(i), "truncated: the chunk header gives " + std::to_string(ctbytes) +
                                       " compressed bytes, the file holds " +
                                       std::to_string(file_size - kHeaderBytes));

    const int64_t A = static_cast<int64_t>(dtype.itemsize);
    const int64_t full = chunklen * A;
    // Chunks below this number must be full. With 25 rows of 8 bytes in chunks of 10, nfull is 2:
    // chunks 0 and 1 must hold exactly 80 bytes, and chunk 2 anything from 40 to 80.
    const int64_t nfull = size / chunklen;
    if (i < nfull) {
        if (nbytes != static_cast<uint64_t>(full))
            throw Error(chunk_path(i), "chunk holds " + std::to_string(nbytes) + " bytes, " +
                                           std::to_string(full) + " expected (" +
                                           std::to_string(chunklen) + " rows of " +
                                           std::to_string(A) + " bytes)");
    } else {
        // The trailing partial chunk: bcolz writes just the valid rows, but one left
        // by an append without a flush holds more; only the first rows count.
        const int64_t want = (size - nfull * chunklen) * A;
        if (nbytes < static_cast<uint64_t>(want) || nbytes > static_cast<uint64_t>(full))
            throw Error(chunk_path(i), "last chunk holds " + std::to_string(nbytes) + " bytes, " +
                                           std::to_string(want) + " to " + std::to_string(full) +
                                           " expected");
    }
    if (blocksize == 0 || blocksize > nbytes)
        throw Error(chunk_path(i), "corrupt chunk header: block size " + std::to_string(blocksize));
    // A shuffled chunk is unshuffled by its header's type size: one that is not
    // the column's (a flipped byte) would change every value without an error
    // where blosc does not split the streams by it (zstd). bcolz shuffles by 1
    // for byte strings and by the element size for numbers; a chunk stored
    // raw (memcpyed) is never unshuffled.
    const unsigned flags = bh[2], typesize = bh[3];
    const size_t want_typesize = dtype.kind == Kind::Bytes ? 1 : dtype.itemsize;
    if ((flags & (BLOSC_DOSHUFFLE | BLOSC_DOBITSHUFFLE)) && !(flags & BLOSC_MEMCPYED) &&
        typesize != want_typesize)
        throw Error(chunk_path(i), "corrupt chunk header: shuffled by a type size of " +
                                       std::to_string(typesize) + ", the column's elements take " +
                                       std::to_string(want_typesize));

    // Starts at the blosc header, not after it, because blosc expects its buffer to begin there.
    // Those 16 bytes are therefore read a second time.
    pread_exact(f.fd, buf.ensure(ctbytes), ctbytes, kHeaderBytes, chunk_path(i));
    size_t checked = 0;
    // Comparing the size again ties the returned value to the bytes now in buf, even if the file
    // changed between the two reads. Callers size their output by it.
    if (blosc_cbuffer_validate(buf.data(), ctbytes, &checked) != 0 || checked != nbytes)
        throw Error(chunk_path(i), "corrupt chunk: blosc rejects its header");
    return nbytes;
}

// A whole chunk goes directly to out without entering the cache; any other range is copied from
// the cached chunk, which is loaded first if needed. With chunks of 10 rows of 8 bytes, rows 23 to
// 25 of chunk 2 give an offset of 24 and a length of 16 bytes.
void CArray::Impl::read_chunk(int64_t i, int64_t from, int64_t to, unsigned char *out) const {
    const size_t A = dtype.itemsize;
    const size_t off = static_cast<size_t>(from - i * chunklen) * A;
    const size_t len = static_cast<size_t>(to - from) * A;
    const std::string corrupt = "corrupt chunk: blosc cannot decompress it";
    auto &buf = scratch_buffer();
    // Whole means all rows the column has in this chunk: for the last chunk of a 25-row column in
    // tens, that is 5 rows, not 10.
    if (off == 0 &&
        static_cast<int64_t>(len) == std::min(chunklen, size - i * chunklen) * int64_t(A)) {
        // The whole chunk is wanted: straight into the caller's buffer, unless the
        // file holds more rows than the column (then through the cache below).
        {
            // The lock covers just the lookup and copy. It is released before the load, so threads
            // reading whole chunks of one column can decompress side by side.
            std::lock_guard<std::mutex> lock(cache_mutex);
            if (cached_chunk == i) {
                std::memcpy(out, cached.data(), len);
                return;
            }
        }
        const size_t nbytes = load_chunk(i, buf);
        // A last chunk with surplus rows would overrun out, so it drops to the path below, which
        // loads the file again unless that chunk has been cached meanwhile.
        if (nbytes == len) {
            const int got = blosc_decompress_ctx(buf.data(), out, len, 1);
            // Comes before the check so that an oversized buffer is released even when the chunk
            // turns out corrupt.
            buf.trim();
            if (got != static_cast<int>(len))
                throw Error(chunk_path(i), corrupt);
            return;
        }
    }
    // Part of a chunk: blosc blocks are commonly as large as the chunk, so a part
    // costs a whole decompression; the chunk is kept so that the next ranges in it
    // (the neighbouring instruments of a line map) are copies.
    std::lock_guard<std::mutex> lock(cache_mutex);
    if (cached_chunk != i) {
        const size_t nbytes = load_chunk(i, buf);
        // Cleared after the load but before the cache is overwritten. A failed load leaves the old
        // chunk usable, while a failed decompression leaves no number claiming half-written bytes.
        cached_chunk = -1;
        const int got = blosc_decompress_ctx(buf.data(), cached.ensure(nbytes), nbytes, 1);
        buf.trim();
        if (got != static_cast<int>(nbytes))
            throw Error(chunk_path(i), corrupt);
        cached_chunk = i;
    }
    std::memcpy(out, cached.data() + off, len);
}

// Splits [start, stop) at chunk borders and writes the pieces to out one after another. With 25
// rows in chunks of 10, rows 8 to 23 become [8, 10), [10, 20) and [20, 23). If a later chunk
// throws, out already holds the rows of the earlier ones.
void CArray::read(int64_t start, int64_t stop, void *out) const {
    const Impl &m = *impl_;
    if (start < 0 || stop < start || stop > m.size)
        throw Error(m.path, "rows [" + std::to_string(start) + ", " + std::to_string(stop) +
                                ") are outside the column's " + std::to_string(m.size) + " rows");
    // Needed before the loop: on an empty column, (0 - 1) / 10 rounds to 0, so the loop would try
    // to read chunk 0.
    if (start == stop)
        return;
    auto *dst = static_cast<unsigned char *>(out);
    const int64_t L = m.chunklen;
    for (int64_t i = start / L, last = (stop - 1) / L; i <= last; ++i) {
        const int64_t from = std::max(start, i * L);
        const int64_t to = std::min(stop, std::min(m.size, i * L + L));
        m.read_chunk(i, from, to, dst);
        dst += static_cast<size_t>(to - from) * m.dtype.itemsize;
    }
}

// --------------------------------------------------------------------- CTable

struct CTable::Impl {
    std::string path;
    std::vector<std::string> names;
    std::vector<CArray> columns;
    Json attrs;
};

// Checks the whole name list before opening any column, then opens them in order. Each column with
// rows keeps a descriptor on its data directory for as long as the table lives.
CTable::CTable(const std::string &rootdir) : impl_(std::make_unique<Impl>()) {
    Impl &m = *impl_;
    m.path = rootdir;
    if (rootdir.empty())
        throw NotFound(rootdir, "empty path");
    require_directory(rootdir);
    const std::string rootdirs = join(rootdir, "__rootdirs__");
    Json meta = read_object(rootdirs);
    const Json *names = meta.find("names");
    if (!names || !names->is_array())
        throw Error(rootdirs, "no \"names\" list");
    std::unordered_set<std::string> seen;
    for (const Json &n : names->as_array()) {
        if (!n.is_string())
            throw Error(rootdirs, "a column name is not a text");
        const std::string &s = n.as_string();
        // Each name becomes a directory under the root: it must not lead anywhere else.
        if (s.empty() || s == "." || s == ".." || s.find('/') != std::string::npos ||
            s.find('\0') != std::string::npos)
            throw Error(rootdirs, "invalid column name '" + s + "'");
        if (!seen.insert(s).second)
            throw Error(rootdirs, "column '" + s + "' is listed twice");
        m.names.push_back(s);
    }
    m.attrs = read_object(join(rootdir, "__attrs__"));
    m.columns.reserve(m.names.size());
    for (const std::string &n : m.names) {
        m.columns.emplace_back(join(rootdir, n));
        const CArray &c = m.columns.back();
        // Equal lengths let size() answer from the first column and let one row range apply to all
        // of them.
        if (c.size() != m.columns.front().size())
            throw Error(join(c.path(), "meta/sizes"),
                        "column '" + n + "' has " + std::to_string(c.size()) + " rows, column '" +
                            m.names.front() + "' has " + std::to_string(m.columns.front().size()));
    }
}

CTable::~CTable() = default;
CTable::CTable(CTable &&) noexcept = default;
CTable &CTable::operator=(CTable &&) noexcept = default;

const std::string &CTable::path() const { return impl_->path; }
const std::vector<std::string> &CTable::names() const { return impl_->names; }
// A linear search that returns null for an unknown name, where column throws. The pointer refers
// into the table's Impl, so it must not outlive the table.
const CArray *CTable::find(const std::string &name) const {
    for (size_t k = 0; k < impl_->names.size(); ++k)
        if (impl_->names[k] == name)
            return &impl_->columns[k];
    return nullptr;
}
const CArray &CTable::column(const std::string &name) const {
    if (const CArray *c = find(name))
        return *c;
    throw Error(impl_->path, "no column '" + name + "'");
}
const CArray &CTable::column(size_t i) const {
    if (i >= impl_->columns.size())
        throw Error(impl_->path, "no column at position " + std::to_string(i));
    return impl_->columns[i];
}
// A table that lists no columns has no row count of its own and reports 0.
int64_t CTable::size() const { return impl_->columns.empty() ? 0 : impl_->columns.front().size(); }
const Json &CTable::attrs() const { return impl_->attrs; }

// Tests only that __rootdirs__ can be found, without parsing it, so the constructor may still
// throw after a true. Any stat failure, a lack of permission included, counts as false.
bool is_ctable(const std::string &rootdir) {
    // Without this, join would yield a bare "__rootdirs__" and the answer would depend on the
    // working directory.
    if (rootdir.empty())
        return false;
    struct stat st;
    return ::stat(join(rootdir, "__rootdirs__").c_str(), &st) == 0;
}

} // namespace kx::bcolz
