// Damaged tables: every missing, truncated or mangled file is an Error naming
// that file (NotFound when it is missing), raised at open for metadata and at the
// read that needs it for chunks; never a crash or a read outside a buffer.
#include "bcolz/bcolz.h"
#include "rows.h"
#include "writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

using namespace kx::bcolz;
using namespace kx::bcolz::testing;

namespace {

// date: 1000 uint32 rows in chunks of 256 (three full, a leftover of 232 in __3);
// close: 1000 float64 rows in chunks of 300 (three full, a leftover of 100).
void write_base(const std::string &dir) {
    // Every case starts from this same table, so the row and chunk counts here are what the
    // expected files below depend on. Changing a chunk length moves the rows that D1 and D3 hold
    // and the reads that reach them.
    std::vector<Column> cols;
    for (auto [name, dtype, chunklen] :
         {std::tuple<const char *, const char *, int64_t>{"date", "uint32", 256},
          {"close", "float64", 300}}) {
        Column c;
        c.name = name;
        c.dtype = dtype;
        c.itemsize = DType::parse(dtype).itemsize;
        // The salt is the number of columns built so far, 0 for date and 1 for close, so equal row
        // numbers give different values in the two columns.
        c.data = encode_rows(DType::parse(dtype), 0, 1000, int(cols.size()));
        c.chunklen = chunklen;
        cols.push_back(c);
    }
    write_ctable(dir, cols, "{\"line_map\": {\"A\": [0, 1000]}}");
}

// Overwrites bytes in place, so the file keeps its length as long as offset plus the patch stays
// inside it. An offset past the end makes std::string::replace throw std::out_of_range, which
// fails the case instead of passing unnoticed.
void patch(const std::string &path, size_t offset, const std::string &bytes) {
    std::string s = read_file(path);
    s.replace(offset, bytes.size(), bytes);
    write_file(path, s);
}
// Copies the integer's bytes as they lie in memory, so the result is little-endian on a
// little-endian host: le32(1028) gives 04 04 00 00.
std::string le32(uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); }
// Takes a signed value because the chunk count of -1 is one of the cases; it becomes eight FF
// bytes.
std::string le64(int64_t v) { return std::string(reinterpret_cast<const char *>(&v), 8); }
// With n at or past the file's size the file stays as it was, so a case must pass an n below the
// real length to do damage.
void keep_first(const std::string &path, size_t n) {
    write_file(path, read_file(path).substr(0, n));
}
// n must not exceed the file's size: the subtraction is unsigned and would wrap, and substr would
// then give back the whole file undamaged.
void cut_last(const std::string &path, size_t n) {
    std::string s = read_file(path);
    write_file(path, s.substr(0, s.size() - n));
}

// AtOpen means the CTable constructor must throw. AtRead means it must succeed and a later read
// must throw. NoCrash also requires the open to succeed, but lets the reads either throw or return
// rows.
enum When { AtOpen, AtRead, NoCrash };

struct Case {
    const char *name;
    // Receives the table's root directory and runs after write_base, before the table is opened.
    std::function<void(const std::string &)> damage;
    When when;
    // Appended to the root and compared with Error::path as exact text, hence the leading slash.
    const char *file; // relative to the table root
    // Checked in both directions: a NotFound where this is false fails the case just as a plain
    // Error does where it is true.
    bool missing = false;
};

// A case shows as its name (in ctest's test names too), not as its bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// Chunk 1 of date holds rows 256 to 511, so both the whole-column read and the read of [250, 260)
// reach it.
const char *D1 = "/date/data/__1.blp"; // a full chunk
const char *D3 = "/date/data/__3.blp"; // the leftover

// The small lambdas below build the damage functions. They capture paths and texts by value
// because the std::function objects run long after this function has returned.
std::vector<Case> cases() {
    // Turns a relative path into a function from root to full path, since the temporary root is
    // not known until the test runs.
    auto f = [](const char *rel) { return [rel](const std::string &r) { return r + rel; }; };
    auto rm = [f](const char *rel) {
        return [p = f(rel)](const std::string &r) { ::unlink(p(r).c_str()); };
    };
    auto put = [f](const char *rel, std::string text) {
        return [p = f(rel), text](const std::string &r) { write_file(p(r), text); };
    };
    // Offsets count from the start of the chunk file: 16 bytes of bcolz header, with the chunk
    // count at 8, then the 16-byte blosc header with flags at 18, type size at 19, nbytes at 20,
    // block size at 24 and compressed size at 28. The block starts follow at 32.
    auto at = [f](const char *rel, size_t off, std::string bytes) {
        return [p = f(rel), off, bytes](const std::string &r) { patch(p(r), off, bytes); };
    };
    auto first = [f](const char *rel, size_t n) {
        return [p = f(rel), n](const std::string &r) { keep_first(p(r), n); };
    };
    const std::string storage = "/date/meta/storage";
    auto storage_with = [put](std::string body) { return put("/date/meta/storage", body); };
    auto sizes_with = [put](std::string body) { return put("/date/meta/sizes", body); };
    return {
        // table metadata
        {"rootdirs_missing", rm("/__rootdirs__"), AtOpen, "/__rootdirs__", true},
        {"rootdirs_bad_json", put("/__rootdirs__", "{\"names\": [\"date\", "), AtOpen,
         "/__rootdirs__"},
        {"rootdirs_not_object", put("/__rootdirs__", "[\"date\"]"), AtOpen, "/__rootdirs__"},
        {"rootdirs_names_not_list", put("/__rootdirs__", "{\"names\": \"date\"}"), AtOpen,
         "/__rootdirs__"},
        {"rootdirs_name_not_text", put("/__rootdirs__", "{\"names\": [\"date\", 7]}"), AtOpen,
         "/__rootdirs__"},
        {"rootdirs_name_escapes", put("/__rootdirs__", "{\"names\": [\"../t/date\"]}"), AtOpen,
         "/__rootdirs__"},
        {"rootdirs_name_dotdot", put("/__rootdirs__", "{\"names\": [\"..\"]}"), AtOpen,
         "/__rootdirs__"},
        {"rootdirs_name_twice", put("/__rootdirs__", "{\"names\": [\"date\", \"date\"]}"), AtOpen,
         "/__rootdirs__"},
        {"rootdirs_names_missing_column", put("/__rootdirs__", "{\"names\": [\"date\", \"open\"]}"),
         AtOpen, "/open", true},
        {"attrs_missing", rm("/__attrs__"), AtOpen, "/__attrs__", true},
        {"attrs_bad_json", put("/__attrs__", "{\"line_map\": {\"A\": [0, 1000]"), AtOpen,
         "/__attrs__"},
        {"attrs_not_object", put("/__attrs__", "[]"), AtOpen, "/__attrs__"},
        {"attrs_empty_file", put("/__attrs__", ""), AtOpen, "/__attrs__"},
        // column metadata
        {"column_attrs_missing", rm("/date/__attrs__"), AtOpen, "/date/__attrs__", true},
        {"storage_missing", rm("/date/meta/storage"), AtOpen, "/date/meta/storage", true},
        {"storage_truncated", first("/date/meta/storage", 30), AtOpen, "/date/meta/storage"},
        {"storage_no_dtype", storage_with("{\"chunklen\": 256}"), AtOpen, "/date/meta/storage"},
        {"storage_unicode_dtype", storage_with("{\"dtype\": \"<U6\", \"chunklen\": 256}"), AtOpen,
         "/date/meta/storage"},
        {"storage_object_dtype", storage_with("{\"dtype\": \"object\", \"chunklen\": 256}"), AtOpen,
         "/date/meta/storage"},
        {"storage_dtype_not_text", storage_with("{\"dtype\": 4, \"chunklen\": 256}"), AtOpen,
         "/date/meta/storage"},
        {"storage_no_chunklen", storage_with("{\"dtype\": \"uint32\"}"), AtOpen,
         "/date/meta/storage"},
        {"storage_chunklen_zero", storage_with("{\"dtype\": \"uint32\", \"chunklen\": 0}"), AtOpen,
         "/date/meta/storage"},
        {"storage_chunklen_negative", storage_with("{\"dtype\": \"uint32\", \"chunklen\": -256}"),
         AtOpen, "/date/meta/storage"},
        {"storage_chunklen_text", storage_with("{\"dtype\": \"uint32\", \"chunklen\": \"256\"}"),
         AtOpen, "/date/meta/storage"},
        {"storage_chunklen_fraction", storage_with("{\"dtype\": \"uint32\", \"chunklen\": 256.5}"),
         AtOpen, "/date/meta/storage"},
        {"storage_chunklen_huge",
         storage_with("{\"dtype\": \"uint32\", \"chunklen\": 1099511627776}"), AtOpen,
         "/date/meta/storage"},
        {"sizes_missing", rm("/date/meta/sizes"), AtOpen, "/date/meta/sizes", true},
        {"sizes_truncated", first("/date/meta/sizes", 12), AtOpen, "/date/meta/sizes"},
        {"sizes_no_shape", sizes_with("{\"nbytes\": 4000}"), AtOpen, "/date/meta/sizes"},
        {"sizes_shape_empty", sizes_with("{\"shape\": [], \"nbytes\": 4000}"), AtOpen,
         "/date/meta/sizes"},
        {"sizes_shape_negative", sizes_with("{\"shape\": [-1], \"nbytes\": -4}"), AtOpen,
         "/date/meta/sizes"},
        {"sizes_shape_not_list", sizes_with("{\"shape\": 1000, \"nbytes\": 4000}"), AtOpen,
         "/date/meta/sizes"},
        {"sizes_two_dimensions", sizes_with("{\"shape\": [500, 2], \"nbytes\": 4000}"), AtOpen,
         "/date/meta/sizes"},
        {"sizes_rows_overflow", sizes_with("{\"shape\": [4611686018427387904], \"nbytes\": 0}"),
         AtOpen, "/date/meta/sizes"},
        {"sizes_no_nbytes", sizes_with("{\"shape\": [1000]}"), AtOpen, "/date/meta/sizes"},
        {"sizes_nbytes_disagrees", sizes_with("{\"shape\": [1000], \"nbytes\": 4004}"), AtOpen,
         "/date/meta/sizes"},
        {"columns_of_unequal_length",
         put("/close/meta/sizes", "{\"shape\": [999], \"nbytes\": 7992, \"cbytes\": 0}"), AtOpen,
         "/close/meta/sizes"},
        {"data_dir_missing", [](const std::string &r) { remove_all(r + "/date/data"); }, AtOpen,
         "/date/data", true},
        // meta/sizes against the chunk files
        {"sizes_more_rows_than_chunks", // chunk 3 must now be full
         [](const std::string &r) {
             // 1100 rows are 4 * 256 + 76, so chunk 3 has to give 256 rows but holds 232. Both
             // columns get the new length, because unequal lengths would already fail at open;
             // nbytes follows as 1100 * 4 and 1100 * 8.
             write_file(r + "/date/meta/sizes", "{\"shape\": [1100], \"nbytes\": 4400}");
             write_file(r + "/close/meta/sizes", "{\"shape\": [1100], \"nbytes\": 8800}");
         },
         AtRead, D3},
        {"sizes_rows_past_the_chunk_files",
         [](const std::string &r) {
             // 1030 rows are 4 * 256 + 6, so date needs a fifth chunk file that was never written.
             // The close column runs short as well, but date is read first and its error is the
             // one compared.
             write_file(r + "/date/meta/sizes", "{\"shape\": [1030], \"nbytes\": 4120}");
             write_file(r + "/close/meta/sizes", "{\"shape\": [1030], \"nbytes\": 8240}");
             // Fills chunk 3 with rows 768 to 1023. Left at 232 rows, it would fail before the
             // reader ever looked for chunk 4.
             write_file(r + "/date/data/__3.blp",
                        chunk_file(encode_rows(DType::parse("uint32"), 768, 256), 4, 5, 1, "lz4"));
         },
         AtRead, "/date/data/__4.blp", true},
        // chunk files
        {"chunk_missing", rm(D1), AtRead, D1, true},
        {"chunk_is_a_directory",
         [](const std::string &r) {
             ::unlink((r + D1).c_str());
             ::mkdir((r + D1).c_str(), 0755);
         },
         AtRead, D1},
        {"chunk_empty", first(D1, 0), AtRead, D1},
        {"chunk_only_bcolz_header", first(D1, 16), AtRead, D1},
        {"chunk_headers_cut", first(D1, 31), AtRead, D1},
        {"chunk_body_cut", first(D1, 40), AtRead, D1},
        {"chunk_last_byte_cut", [](const std::string &r) { cut_last(r + D1, 1); }, AtRead, D1},
        {"leftover_last_byte_cut", [](const std::string &r) { cut_last(r + D3, 1); }, AtRead, D3},
        {"chunk_bad_magic", at(D1, 0, "blpx"), AtRead, D1},
        {"chunk_bad_version", at(D1, 4, "\x02"), AtRead, D1},
        {"chunk_count_two", at(D1, 8, le64(2)), AtRead, D1},
        {"chunk_count_unknown", at(D1, 8, le64(-1)), AtRead, D1},
        {"chunk_nbytes_larger", at(D1, 20, le32(1028)), AtRead, D1},
        {"chunk_nbytes_smaller", at(D1, 20, le32(1020)), AtRead, D1},
        {"chunk_nbytes_huge", at(D1, 20, le32(0xFFFFFFFF)), AtRead, D1},
        {"leftover_nbytes_short_of_rows", at(D3, 20, le32(4 * 231)), AtRead, D3},
        {"leftover_nbytes_past_a_chunk", at(D3, 20, le32(4 * 257)), AtRead, D3},
        {"chunk_blocksize_zero", at(D1, 24, le32(0)), AtRead, D1},
        {"chunk_blocksize_past_nbytes", at(D1, 24, le32(1025)), AtRead, D1},
        {"chunk_ctbytes_past_file", at(D1, 28, le32(0x7FFFFFFF)), AtRead, D1},
        {"chunk_ctbytes_below_header", at(D1, 28, le32(15)), AtRead, D1},
        {"chunk_ctbytes_zero", at(D1, 28, le32(0)), AtRead, D1},
        {"chunk_blosc_version", at(D1, 16, "\x09"), AtRead, D1},
        {"chunk_block_start_wild", at(D1, 32, le32(0x7FFFFFF0)), AtRead, D1},
        {"chunk_block_start_negative", at(D1, 32, le32(0x80000000)), AtRead, D1},
        {"chunk_stream_length_wild", at(D1, 36, le32(0x7FFFFFF0)), AtRead, D1},
        // Damage that blosc cannot always tell from data (it keeps no checksum):
        // an Error or some rows, never a crash.
        {"chunk_flags_flipped", at(D1, 18, "\xFF"), NoCrash, D1},
        {"chunk_typesize_changed", at(D1, 19, "\x03"), AtRead, D1},
        {"chunk_body_zeroed",
         [](const std::string &r) {
             // Keeps both headers and the eight bytes after them, which the cases above patch as
             // block start and stream length. Only the compressed data becomes zero, and the file
             // length does not change.
             std::string s = read_file(r + D1);
             write_file(r + D1, s.substr(0, 40) + std::string(s.size() - 40, '\0'));
         },
         NoCrash, D1},
        {"chunk_body_scrambled",
         [](const std::string &r) {
             // Changes bytes 40, 43, 46 and so on. Modulo 256, x * 31 + 7 never equals x, because
             // 30 * x + 7 is odd, so each byte touched really changes; a 0 becomes 7.
             std::string s = read_file(r + D1);
             for (size_t k = 40; k < s.size(); k += 3)
                 s[k] = static_cast<char>(s[k] * 31 + 7);
             write_file(r + D1, s);
         },
         NoCrash, D1},
        {"chunk_with_trailing_bytes",
         [](const std::string &r) { write_file(r + D1, read_file(r + D1) + "extra"); }, NoCrash,
         D1},
    };
}

class Damaged : public ::testing::TestWithParam<Case> {};

// Checks the path field and the message separately, as callers may see just one of them.
void expect_names_file(const Error &e, const std::string &file) {
    EXPECT_EQ(e.path, file) << e.what();
    // rfind with position 0 can match only at the start, so this is a starts-with test: the result
    // is 0 or npos.
    EXPECT_EQ(std::string(e.what()).rfind(file + ": ", 0), 0u) << e.what();
}

// Each case gets its own directory and a fresh table, so damage cannot carry over from one case to
// the next.
TEST_P(Damaged, IsAnError) {
    const Case &c = GetParam();
    TempDir tmp;
    const std::string root = tmp / "t.bcolz";
    write_base(root);
    c.damage(root);
    const std::string file = root + c.file;

    // Declared outside the try block so that the opened table is still there for the reads below.
    std::unique_ptr<CTable> t;
    try {
        t = std::make_unique<CTable>(root);
    } catch (const Error &e) {
        // Reaching this handler is right only for AtOpen. ASSERT_EQ leaves the test on a mismatch,
        // so the path checks below run just for errors expected here.
        ASSERT_EQ(c.when, AtOpen) << "failed at open: " << e.what();
        expect_names_file(e, file);
        // The cast tells NotFound from a plain Error, and the comparison makes both the presence
        // and the absence of NotFound count.
        EXPECT_EQ(dynamic_cast<const NotFound *>(&e) != nullptr, c.missing) << e.what();
        return;
    }
    ASSERT_NE(c.when, AtOpen) << "opened a table with " << c.name;

    // The first failing read must name the damaged file; columns are read in order.
    std::unique_ptr<Error> first_error;
    // Kept apart from first_error, because copying the exception as an Error drops its NotFound
    // part and a later dynamic_cast could not find it.
    bool missing = false;
    for (const std::string &name : t->names()) {
        const CArray &col = t->column(name);
        // Canaries on both sides show a write outside the rows asked for.
        const size_t A = col.dtype().itemsize, pad = 64;
        // [250, 260) crosses date's chunk edge at 256 but stays inside close's first chunk. [900,
        // 1000) lies within date's chunk 3 and is exactly close's last chunk. The cases that get
        // past open keep at least 1000 rows, so the fixed ranges stay valid.
        for (auto [s, e] : {std::pair<int64_t, int64_t>{0, col.size()}, {250, 260}, {900, 1000}}) {
            // For the whole date column this is 64 + 4000 + 64 bytes, and the read is handed the
            // address just after the first 64.
            std::string buf(pad + static_cast<size_t>(e - s) * A + pad, '\x5A');
            try {
                col.read(s, e, buf.data() + pad);
            } catch (const Error &err) {
                // Later failures are ignored, yet the remaining ranges and columns are still read,
                // so the checks on the padding also cover reads made after an error.
                if (!first_error) {
                    first_error = std::make_unique<Error>(err);
                    missing = dynamic_cast<const NotFound *>(&err) != nullptr;
                }
            }
            // Runs after a read that threw as well: a failing read must not have written outside
            // its range either.
            EXPECT_EQ(buf.substr(0, pad), std::string(pad, '\x5A'));
            EXPECT_EQ(buf.substr(buf.size() - pad), std::string(pad, '\x5A'));
        }
    }
    if (c.when == AtRead) {
        ASSERT_TRUE(first_error) << "read a table with " << c.name;
    }
    // A NoCrash case that does throw is held to the same rule as the others: the error names the
    // damaged file.
    if (first_error) {
        expect_names_file(*first_error, file);
        EXPECT_EQ(missing, c.missing) << first_error->what();
    }
}

// The values are built when the tests are registered; the damage functions themselves do not run
// until a test body calls them.
INSTANTIATE_TEST_SUITE_P(Cases, Damaged, ::testing::ValuesIn(cases()));

TEST(Damaged, MissingOrWrongRoot) {
    TempDir tmp;
    // A try block instead of EXPECT_THROW, because the path inside the exception is checked too.
    try {
        CTable t(tmp / "nowhere.bcolz");
        FAIL();
    } catch (const NotFound &e) {
        EXPECT_EQ(e.path, tmp / "nowhere.bcolz");
    }
    EXPECT_THROW(CArray(tmp / "nowhere.bcolz"), NotFound);
    EXPECT_THROW(CArray(""), NotFound);
    // For a missing directory is_ctable answers false, where the constructors throw.
    EXPECT_FALSE(is_ctable(tmp / "nowhere.bcolz"));
    // Here the root exists but is an ordinary file. Any Error is accepted, NotFound included,
    // since NotFound derives from Error.
    write_file(tmp / "plain", "x");
    EXPECT_THROW(CTable(tmp / "plain"), Error);
    EXPECT_THROW(CArray(tmp / "plain"), Error);
    // A ctable root is not a carray: it has no meta/ of its own.
    write_base(tmp / "t");
    EXPECT_THROW(CArray(tmp / "t"), NotFound);
}

} // namespace
