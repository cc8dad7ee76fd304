// Reading carrays and ctables written in bcolz's layout: every dtype in both
// spellings, both chunk layouts, ranges across chunk boundaries, empty ranges.
#include "bcolz/bcolz.h"
#include "rows.h"
#include "writer.h"

#include <blosc.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <tuple>

using namespace kx::bcolz;
using namespace kx::bcolz::testing;

namespace {

// Codec, shuffle, level and blosc type size keep the defaults of Column; tests that need others
// set them on the result before writing it.
Column make(const std::string &name, const std::string &dtype, int64_t rows, int64_t chunklen,
            int salt = 0) {
    DType t = DType::parse(dtype);
    Column c;
    c.name = name;
    c.dtype = dtype;
    c.itemsize = t.itemsize;
    // The data starts at row 0, so a test can work out any expected range with encode_rows from
    // the row numbers alone, given the same salt.
    c.data = encode_rows(t, 0, rows, salt);
    c.chunklen = chunklen;
    return c;
}

// Needs start <= stop: a negative difference would turn into a huge size. Tests of reversed ranges
// call read directly for that reason.
std::string read_range(const CArray &a, int64_t start, int64_t stop) {
    // The filler makes bytes that read leaves untouched differ from the NUL padding of a bytes
    // column, so a short read does not pass as correct data.
    std::string out(static_cast<size_t>(stop - start) * a.dtype().itemsize, '\x5A');
    a.read(start, stop, out.data());
    return out;
}

// Chunk edges and their neighbours, the ends, and a few points inside chunks.
std::vector<int64_t> cut_points(int64_t rows, int64_t chunklen) {
    // The set sorts the points and drops repeats. With no rows, rows - 1 is -1, which the filter
    // below removes.
    std::set<int64_t> s{0, 1, rows - 1, rows, rows / 2};
    // chunklen must be positive or the loop would not end. With 70 rows in chunks of 16 the edges
    // tried are 0, 16, 32, 48, 64 and 80; of those around 80, none survives the filter.
    for (int64_t e = 0; e <= rows + chunklen; e += chunklen)
        for (int64_t d : {-1, 0, 1})
            s.insert(e + d);
    std::vector<int64_t> out;
    for (int64_t p : s)
        if (p >= 0 && p <= rows)
            out.push_back(p);
    return out;
}

} // namespace

// ----------------------------------------------------------------------- dtype

TEST(DType, BothSpellingsOfEveryType) {
    // The fields are two spellings of the type, its kind, its size in bytes and the one text
    // numpy_str must return for both. One-byte types and byte strings are written with a bar,
    // wider numbers with the little-endian sign.
    const std::tuple<const char *, const char *, Kind, size_t, const char *> cases[] = {
        {"bool", "|b1", Kind::Bool, 1, "|b1"},       {"int8", "|i1", Kind::Int8, 1, "|i1"},
        {"int16", "<i2", Kind::Int16, 2, "<i2"},     {"int32", "<i4", Kind::Int32, 4, "<i4"},
        {"int64", "<i8", Kind::Int64, 8, "<i8"},     {"uint8", "|u1", Kind::UInt8, 1, "|u1"},
        {"uint16", "<u2", Kind::UInt16, 2, "<u2"},   {"uint32", "<u4", Kind::UInt32, 4, "<u4"},
        {"uint64", "<u8", Kind::UInt64, 8, "<u8"},   {"float32", "<f4", Kind::Float32, 4, "<f4"},
        {"float64", "<f8", Kind::Float64, 8, "<f8"}, {"|S12", "S12", Kind::Bytes, 12, "|S12"},
    };
    for (const auto &[name, proto, kind, size, str] : cases) {
        for (const char *text : {name, proto}) {
            DType t = DType::parse(text);
            EXPECT_EQ(t.kind, kind) << text;
            EXPECT_EQ(t.itemsize, size) << text;
            EXPECT_EQ(t.numpy_str(), str) << text;
        }
    }
    // A missing byte order and the = sign both mean the native order, so on a little-endian host
    // they equal the named types.
    EXPECT_EQ(DType::parse("u4"), DType::parse("uint32"));
    EXPECT_EQ(DType::parse("=f8"), DType::parse("float64"));
    EXPECT_EQ(DType::parse(">u1"), DType::parse("uint8")); // one byte has no order
    EXPECT_EQ(DType::parse("<S6").itemsize, 6u);
}

TEST(DType, RefusesWhatTheReaderCannotHandTheStores) {
    // The match has to be exact: a trailing space, upper case or an extra letter is refused, as
    // are big-endian types wider than one byte, a zero or zero-padded string length and a length
    // too large to hold.
    for (const char *text : {"",
                             "<",
                             "S",
                             "S0",
                             "|S012",
                             "u3",
                             "f2",
                             "float16",
                             "b2",
                             ">u4",
                             ">f8",
                             "<U6",
                             "datetime64[ns]",
                             "<M8[ns]",
                             "object",
                             "|O",
                             "complex128",
                             "<c16",
                             "|V8",
                             "uint32 ",
                             "UINT32",
                             "<u4x",
                             "S99999999999"}) {
        // No file is involved at this level, hence a plain std::invalid_argument. When a table is
        // opened, the same refusal has to arrive as an Error naming meta/storage, which the
        // damaged-table cases check.
        EXPECT_THROW(DType::parse(text), std::invalid_argument) << text;
    }
}

// ------------------------------------------------------------ carray round trip

struct Layout {
    const char *dtype;
    // Both are counted in rows, not bytes.
    int64_t rows, chunklen;
};

// "float64 (70, 16)": the dtype, then (rows, chunklen), as ctest's test names show it.
void PrintTo(const Layout &l, std::ostream *os) {
    *os << l.dtype << " (" << l.rows << ", " << l.chunklen << ")";
}

// Every dtype in both spellings, with each (rows, chunklen): empty; a leftover
// only; one full chunk; full chunks only; full chunks and a leftover.
std::vector<Layout> layouts() {
    std::vector<Layout> out;
    for (const char *dtype :
         {"bool",   "|b1", "int8",    "|i1", "int16",   "<i2", "int32",  "<i4",
          "int64",  "<i8", "uint8",   "|u1", "uint16",  "<u2", "uint32", "<u4",
          "uint64", "<u8", "float32", "<f4", "float64", "<f8", "|S12",   "S12"}) {
        // Against chunks of 16, 70 rows are four full chunks and 6 left over. The 24 spellings
        // times five row counts give 120 layouts.
        for (int64_t rows : {0, 5, 16, 64, 70})
            out.push_back({dtype, rows, 16});
    }
    return out;
}

class CArrayLayouts : public ::testing::TestWithParam<Layout> {};

TEST_P(CArrayLayouts, ReadsEveryRange) {
    const Layout &p = GetParam();
    const char *dtype = p.dtype;
    const int64_t rows = p.rows, chunklen = p.chunklen;
    TempDir tmp;
    Column c = make("col", dtype, rows, chunklen);
    // Gives the column attributes of its own, so the check further down proves that they are read
    // back from a standalone carray.
    c.attrs = "{\"line_map\": {\"A\": [0, 1]}}";
    write_carray(tmp / "a.bcolz", c);

    CArray a(tmp / "a.bcolz");
    EXPECT_FALSE(is_ctable(a.path()));
    EXPECT_EQ(a.size(), rows);
    EXPECT_EQ(a.chunklen(), chunklen);
    EXPECT_EQ(a.dtype(), DType::parse(dtype));
    EXPECT_EQ(a.attrs().find("line_map")->find("A")->as_array()[1].as_int(), 1);

    // Compares with the very bytes that were written; the loop below compares with values worked
    // out anew from the row numbers.
    EXPECT_EQ(read_range(a, 0, rows), c.data);
    const std::vector<int64_t> cuts = cut_points(rows, chunklen);
    // Tries each ordered pair of cut points, including equal ones, so empty ranges at chunk edges
    // and at the end are read as well.
    for (int64_t s : cuts) {
        for (int64_t e : cuts) {
            if (s <= e) {
                ASSERT_EQ(read_range(a, s, e), encode_rows(a.dtype(), s, e - s))
                    << dtype << " rows [" << s << ", " << e << ")";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(DTypes, CArrayLayouts, ::testing::ValuesIn(layouts()));

TEST(CArray, CodecsShufflesAndLevels) {
    std::vector<std::string> codecs;
    {
        // The list comes from the blosc library in use, as names joined by commas, so the codecs
        // tested follow the build.
        std::string list = blosc_list_compressors();
        size_t p = 0;
        // The bound is <= so that the last name, which has no comma after it, is handled by the
        // same code. For \"blosclz,lz4\" p goes 0, 8, 12, and 12 is past the size of 11.
        while (p <= list.size()) {
            size_t q = list.find(',', p);
            if (q == std::string::npos)
                q = list.size();
            codecs.push_back(list.substr(p, q - p));
            p = q + 1;
        }
    }
    // Guards the loops below: a list that came out too short would otherwise let the test pass
    // after trying almost nothing.
    ASSERT_GE(codecs.size(), 3u);
    for (std::string dtype : {"uint32", "float64", "|S12"}) {
        for (const std::string &cname : codecs) {
            // In blosc 0 is no shuffle, 1 shuffles bytes and 2 shuffles bits.
            for (int shuffle : {0, 1, 2}) {
                // Level 0 stores the data uncompressed, which the reader has to handle for each
                // codec name too.
                for (int clevel : {0, 5, 9}) {
                    TempDir tmp;
                    Column c = make("c", dtype, 1000, 256);
                    c.cname = cname, c.shuffle = shuffle, c.clevel = clevel;
                    write_carray(tmp / "a", c);
                    CArray a(tmp / "a");
                    // Adds the combination to the message of any failure below, as the same three
                    // checks run for all of them.
                    SCOPED_TRACE(dtype + " " + cname + " shuffle " + std::to_string(shuffle) +
                                 " clevel " + std::to_string(clevel));
                    EXPECT_EQ(read_range(a, 0, 1000), c.data);
                    // Covers the last 6 rows of chunk 0, chunks 1 and 2 whole and the first 9 rows
                    // of chunk 3: 6 + 512 + 9 = 527 rows.
                    EXPECT_EQ(read_range(a, 250, 777), encode_rows(a.dtype(), 250, 527));
                    EXPECT_EQ(read_range(a, 999, 1000), encode_rows(a.dtype(), 999, 1));
                }
            }
        }
    }
}

// Chunks of many blosc blocks, and blosc typesizes that do not divide a row, so
// partial reads take both the block-wise and the whole-chunk path.
// Odd type sizes (another writer's) only split the compressed streams of an
// unshuffled chunk differently: they read as written.
TEST(CArray, LargeChunksAndOddTypesizes) {
    // The last field is the blosc type size. For the first two cases a chunk is 512 KiB, for |S12
    // it is 16384 * 12 = 196608 bytes. A type size of 8 does not divide a 12-byte row, nor does 3
    // divide an 8-byte one.
    const std::tuple<const char *, int64_t, int64_t, int> cases[] = {
        {"uint32", 300000, 131072, 0}, {"float64", 200000, 65536, 0}, {"|S12", 50000, 16384, 8},
        {"int64", 5000, 1000, 3},      {"uint16", 4000, 999, 1},
    };
    for (const auto &[dtype, rows, chunklen, typesize] : cases) {
        TempDir tmp;
        Column c = make("c", dtype, rows, chunklen);
        c.typesize = typesize;
        // Shuffling rearranges bytes by the type size, and the reader refuses a shuffled chunk
        // whose type size is not the one it expects, as the next test shows. An odd size is
        // therefore usable only with shuffle off.
        if (typesize)
            c.shuffle = 0;
        write_carray(tmp / "a", c);
        CArray a(tmp / "a");
        SCOPED_TRACE(dtype);
        EXPECT_EQ(read_range(a, 0, rows), c.data);
        // These are one row inside a chunk, 3 rows before and 5 after the first edge, a long
        // stretch over many rows, the last row, and a range ending exactly at an edge. The
        // remainder keeps the long start inside short columns: with 4000 rows, 12345 becomes 345.
        for (auto [s, e] : {std::pair<int64_t, int64_t>{1, 2},
                            {chunklen - 3, chunklen + 5},
                            {12345 % rows, rows - 7},
                            {rows - 1, rows},
                            {7, chunklen}}) {
            EXPECT_EQ(read_range(a, s, e), encode_rows(a.dtype(), s, e - s)) << s << " " << e;
        }
    }
}

// zstd chunks keep one stream per block, so blosc would unshuffle them by a
// changed type size without noticing: every value would change.
TEST(CArray, ShuffledByAnotherTypeSizeIsAnError) {
    for (auto [dtype, flipped] :
         {std::pair<const char *, char>{"uint32", 2}, {"float64", 4}, {"int64", 1}, {"|S8", 8}}) {
        TempDir tmp;
        Column c = make("c", dtype, 5000, 1000);
        c.cname = "zstd";
        write_carray(tmp / "a", c);
        // Chunk 1 holds rows 1000 to 1999, so a read of the first 1000 rows never needs it.
        const std::string chunk = tmp / "a/data/__1.blp";
        std::string bytes = read_file(chunk);
        // Byte 19 is the type size in the blosc header, which begins at byte 16, after the bcolz
        // header.
        bytes[19] = flipped;
        write_file(chunk, bytes);
        CArray a(tmp / "a");
        SCOPED_TRACE(dtype);
        EXPECT_EQ(read_range(a, 0, 1000), c.data.substr(0, 1000 * c.itemsize)); // chunk 0 intact
        try {
            read_range(a, 0, 5000);
            ADD_FAILURE() << "no error";
        } catch (const Error &e) {
            EXPECT_EQ(e.path, chunk) << e.what();
            // The message must name the cause; a general decompression failure would not satisfy
            // this.
            EXPECT_NE(std::string(e.what()).find("type size"), std::string::npos) << e.what();
        }
    }
    // stored raw, a chunk is never unshuffled: its type size does not matter
    TempDir tmp;
    Column c = make("c", "uint32", 5000, 1000);
    // Level 0 is what makes blosc store the bytes raw, so the changed type size below has nothing
    // to act on.
    c.clevel = 0;
    write_carray(tmp / "a", c);
    std::string bytes = read_file(tmp / "a/data/__1.blp");
    bytes[19] = '\x03';
    write_file(tmp / "a/data/__1.blp", bytes);
    // The temporary CArray lives until the end of the full expression, so the reference that
    // read_range takes stays valid.
    EXPECT_EQ(read_range(CArray(tmp / "a"), 0, 5000), c.data);
}

TEST(CArray, ReadsOnlyTheChunksTheRangeOverlaps) {
    TempDir tmp;
    write_carray(tmp / "a", make("c", "uint32", 100, 10));
    // Opened before the two files are removed, so their absence can only show at a read.
    CArray a(tmp / "a");
    ::unlink((tmp / "a/data/__0.blp").c_str());
    ::unlink((tmp / "a/data/__9.blp").c_str());
    // The stop is exclusive: rows 10 to 89 are exactly chunks 1 to 8. Opening the chunk that holds
    // row 90 would throw here.
    EXPECT_EQ(read_range(a, 10, 90), encode_rows(a.dtype(), 10, 80));
    EXPECT_THROW(read_range(a, 9, 10), NotFound);
    EXPECT_THROW(read_range(a, 90, 91), NotFound);
}

// An append that was never flushed leaves a last chunk longer than meta/sizes
// says: its first rows are the column's last rows.
TEST(CArray, LongerLastChunkGivesItsFirstRows) {
    TempDir tmp;
    write_carray(tmp / "a", make("c", "int64", 150, 100)); // last chunk holds 50 rows
    // The new length is 120 rows and nbytes is 120 * 8 = 960. The two must agree, or the open
    // would fail before the long chunk is ever read.
    write_file(tmp / "a/meta/sizes", "{\"shape\": [120], \"nbytes\": 960, \"cbytes\": 0}\n");
    CArray a(tmp / "a");
    EXPECT_EQ(a.size(), 120);
    EXPECT_EQ(read_range(a, 0, 120), encode_rows(a.dtype(), 0, 120));
    EXPECT_EQ(read_range(a, 110, 120), encode_rows(a.dtype(), 110, 10));
    // Asks for all the rows that count in the last chunk, 20 of the 50 stored. Decompressing the
    // whole chunk straight into the caller's buffer would write 50 rows where there is room for
    // 20.
    EXPECT_EQ(read_range(a, 100, 120), encode_rows(a.dtype(), 100, 20));
}

TEST(CArray, RangesOutsideTheRowsAreRefused) {
    TempDir tmp;
    write_carray(tmp / "a", make("c", "uint32", 30, 16));
    CArray a(tmp / "a");
    uint32_t sentinel[64];
    // In turn: a negative start, a stop one past the end, a reversed range, an empty range beyond
    // the last row, and a range that starts at the end and runs past it.
    for (auto [s, e] : {std::pair<int64_t, int64_t>{-1, 3}, {0, 31}, {5, 4}, {31, 31}, {30, 40}}) {
        std::fill(std::begin(sentinel), std::end(sentinel), 0xDEADBEEF);
        EXPECT_THROW(a.read(s, e, sentinel), Error) << s << " " << e;
        // The range has to be checked before any copying: [0, 31) has 30 valid rows, and none of
        // them may reach the buffer.
        for (uint32_t v : sentinel)
            ASSERT_EQ(v, 0xDEADBEEF); // nothing written
    }
    // Start and stop equal to the row count are valid and empty. Nothing is copied, so the buffer
    // may be null.
    EXPECT_NO_THROW(a.read(30, 30, nullptr));
    EXPECT_NO_THROW(a.read(0, 0, nullptr));
}

TEST(CArray, OldMetadataForms) {
    // Before bcolz 1.0 shuffle was a boolean and cname could be missing; carray 0.5
    // wrote no final newline.
    TempDir tmp;
    // Writes a normal carray first and then replaces only its metadata, so the chunk files stay as
    // they are.
    write_carray(tmp / "a", make("c", "float64", 40, 16));
    // Names no codec, so the reader has to manage without cname; a blosc chunk records its own
    // compression format in its header.
    write_file(tmp / "a/meta/storage", "{\"dtype\": \"float64\", \"cparams\": {\"clevel\": 5, "
                                       "\"shuffle\": true}, \"chunklen\": 16}");
    write_file(tmp / "a/__attrs__", "{}");
    CArray a(tmp / "a");
    EXPECT_EQ(read_range(a, 0, 40), encode_rows(a.dtype(), 0, 40));
}

TEST(CArray, OpensOnceAndKeepsReadingAfterTheDirectoryMoves) {
    TempDir tmp;
    write_carray(tmp / "a", make("c", "uint32", 50, 16));
    CArray a(tmp / "a");
    // No rows have been read yet, so they cannot come from a chunk kept in memory. The reads must
    // go through something opened by the constructor, not through the old path.
    ASSERT_EQ(::rename((tmp / "a").c_str(), (tmp / "b").c_str()), 0);
    EXPECT_EQ(read_range(a, 0, 50), encode_rows(a.dtype(), 0, 50));
}

// ------------------------------------------------------------------- ctable

TEST(CTable, ColumnsInOrderWithTheirOwnChunkLengths) {
    TempDir tmp;
    // The salts 1 to 4 follow the column order and are used again as int(k) + 1 below. The chunk
    // lengths all differ, so one column's length used for another gives wrong rows; volume fits in
    // exactly one full chunk.
    std::vector<Column> cols = {
        make("date", "uint32", 1000, 256, 1), make("close", "<i8", 1000, 128, 2),
        make("volume", "float64", 1000, 1000, 3), make("code", "|S6", 1000, 300, 4)};
    write_ctable(tmp / "t.bcolz", cols,
                 "{\"line_map\": {\"000001.XSHE\": [0, 400], \"000002.XSHE\": [400, 1000]}}");
    ASSERT_TRUE(is_ctable(tmp / "t.bcolz"));
    CTable t(tmp / "t.bcolz");
    EXPECT_EQ(t.path(), tmp / "t.bcolz");
    EXPECT_EQ(t.names(), (std::vector<std::string>{"date", "close", "volume", "code"}));
    EXPECT_EQ(t.size(), 1000);
    EXPECT_EQ(t.column("close").chunklen(), 128);
    // Index 2 is volume, by the order of the list above.
    EXPECT_EQ(t.column(2).chunklen(), 1000);
    EXPECT_EQ(t.column("code").dtype().numpy_str(), "|S6");
    // Refers into the table's own attributes, so t must stay alive while it is used.
    const Json &lm = *t.attrs().find("line_map");
    for (size_t k = 0; k < cols.size(); ++k) {
        const CArray &c = t.column(cols[k].name);
        // The slash operator binds first, so this is the path of t.bcolz/ with the column name
        // added as text.
        EXPECT_EQ(c.path(), tmp / "t.bcolz/" + cols[k].name);
        for (const auto &[code, range] : lm.as_object()) {
            int64_t s = range.as_array()[0].as_int(), e = range.as_array()[1].as_int();
            // The salt makes a read from the wrong column fail even where type and row numbers
            // agree.
            EXPECT_EQ(read_range(c, s, e), encode_rows(c.dtype(), s, e - s, int(k) + 1)) << code;
        }
    }
    // find reports an unknown column as null, whereas column throws. The error carries the table's
    // path, since no file of that column exists to be named.
    EXPECT_EQ(t.find("open"), nullptr);
    try {
        t.column("open");
        FAIL();
    } catch (const Error &e) {
        EXPECT_NE(std::string(e.what()).find("'open'"), std::string::npos);
        EXPECT_EQ(e.path, tmp / "t.bcolz");
    }
    // The valid indexes are 0 to 3, so 4 is the first one past the end.
    EXPECT_THROW(t.column(4), Error);
}

TEST(CTable, EmptyTables) {
    TempDir tmp;
    write_ctable(tmp / "rows0", {make("date", "uint32", 0, 1024), make("x", "float64", 0, 512)});
    CTable t(tmp / "rows0");
    EXPECT_EQ(t.size(), 0);
    // A column without rows can still be read over [0, 0), and no buffer is needed for it.
    EXPECT_NO_THROW(t.column("x").read(0, 0, nullptr));
    write_ctable(tmp / "cols0", {});
    CTable n(tmp / "cols0");
    // Without columns there is no length to take over, and the table must report 0.
    EXPECT_EQ(n.size(), 0);
    EXPECT_TRUE(n.names().empty());
}

TEST(CTable, OldRootdirsWithDirsKey) {
    TempDir tmp;
    write_ctable(tmp / "t", {make("date", "uint32", 10, 4)});
    write_file(tmp / "t/__rootdirs__",
               "{\"dirs\": {\"date\": \"/elsewhere/date\"}, \"names\": [\"date\"]}");
    CTable t(tmp / "t");
    // The directory listed under dirs is ignored: the column is found by its name under the
    // table's root, so a table that was moved still opens.
    EXPECT_EQ(t.column("date").path(), tmp / "t/date");
    EXPECT_EQ(read_range(t.column("date"), 0, 10), encode_rows(DType::parse("uint32"), 0, 10));
}

TEST(CTable, TrailingSlashInThePath) {
    TempDir tmp;
    write_ctable(tmp / "t", {make("date", "uint32", 10, 4)});
    CTable t(tmp / "t/");
    // The slash must not be doubled: error and column paths are compared as text, and t//date
    // would differ from t/date.
    EXPECT_EQ(t.column("date").path(), tmp / "t/date");
}

TEST(CTable, MovesKeepColumnsUsable) {
    TempDir tmp;
    write_ctable(tmp / "t", {make("date", "uint32", 10, 4)});
    std::vector<CTable> tables;
    tables.emplace_back(tmp / "t");
    // Adding a second table may make the vector reallocate and move the first one, so that table
    // can be moved twice before it is read.
    tables.emplace_back(tmp / "t");
    CTable moved = std::move(tables[0]);
    // With chunks of 4, rows 2 to 8 touch three chunks: two rows of the first, all of the second
    // and one of the third.
    EXPECT_EQ(read_range(moved.column("date"), 2, 9), encode_rows(DType::parse("uint32"), 2, 7));
}

// Partial reads keep their chunk decompressed; what they serve must stay the
// chunk they name, and a chunk that failed to decompress must fail again.
TEST(CArray, KeptChunkServesOnlyItsOwnRows) {
    TempDir tmp;
    write_carray(tmp / "a", make("c", "int32", 1000, 100));
    CArray a(tmp / "a");
    // 150 then 120 stay in chunk 1, 250 moves to chunk 2, and 199 crosses from 1 into 2; the later
    // starts go back and forth. None of these partial reads touches chunk 3, which matters below:
    // if it were still kept in memory, the damage on disk would go unseen.
    for (int64_t s : {150, 120, 250, 199, 0, 990, 100, 105}) {
        EXPECT_EQ(read_range(a, s, s + 10), encode_rows(a.dtype(), s, 10)) << s;
        // Reads of whole chunks are mixed in between the partial ones, so they must neither take
        // rows from the wrong kept chunk nor leave it mislabelled.
        EXPECT_EQ(read_range(a, 100, 200), encode_rows(a.dtype(), 100, 100));
        EXPECT_EQ(read_range(a, 0, 1000), encode_rows(a.dtype(), 0, 1000));
    }
    std::string blp = read_file(tmp / "a/data/__3.blp");
    // Starts after the two headers and the first block start, so the chunk still looks plausible
    // until its compressed data is decoded.
    for (size_t k = 36; k < blp.size(); ++k)
        blp[k] = '\xFF';
    write_file(tmp / "a/data/__3.blp", blp);
    EXPECT_THROW(read_range(a, 310, 320), Error);
    // The same read again: if the failed attempt had marked chunk 3 as the kept one, this call
    // would return leftover bytes in place of an error.
    EXPECT_THROW(read_range(a, 310, 320), Error);
    // Covers the whole chunk, so the failure must also show where no partial copy is needed.
    EXPECT_THROW(read_range(a, 300, 400), Error);
    EXPECT_EQ(read_range(a, 150, 160), encode_rows(a.dtype(), 150, 10)); // from disk again
}
