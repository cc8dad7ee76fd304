// Cross-check with the Python bundle generator of the pytest suites: every table
// of a generated bundle reads back as the arrays it was written from.
#include "bcolz/bcolz.h"
#include "writer.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace kx::bcolz;
using namespace kx::bcolz::testing;

// The script writes the tables, the raw bytes of each column and a listing, expected.json, under
// the temporary directory. Each listed table is then opened and compared with the listing.
TEST(CrossCheck, GeneratedBundleReadsAsWritten) {
    TempDir tmp;
    const std::string cmd =
        "/usr/bin/python3 " KX_SOURCE_DIR "/tests/cpp/crosscheck_bundle.py " + tmp.path();
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const Json listing = Json::parse(read_file(tmp / "expected.json"), tmp / "expected.json");
    // Guards against an empty or shortened listing, with which the loop would pass without
    // checking much.
    ASSERT_GE(listing.size(), 20u);
    for (const Json &t : listing.as_array()) {
        const std::string path = t.find("path")->as_string();
        SCOPED_TRACE(path);
        const auto &names = t.find("names")->as_array();
        // These pointers own nothing. They point into table or array, whichever is opened below,
        // so both are declared outside the branches and live as long as the comparisons.
        std::vector<const CArray *> cols;
        std::unique_ptr<CTable> table;
        std::unique_ptr<CArray> array;
        ASSERT_EQ(is_ctable(path), t.find("ctable")->as_bool());
        if (t.find("ctable")->as_bool()) {
            table = std::make_unique<CTable>(path);
            // Stops on a wrong count before names is indexed in step with the table.
            ASSERT_EQ(table->names().size(), names.size());
            for (size_t k = 0; k < names.size(); ++k) {
                EXPECT_EQ(table->names()[k], names[k].as_string());
                cols.push_back(&table->column(names[k].as_string()));
            }
        } else {
            array = std::make_unique<CArray>(path);
            cols.push_back(array.get());
        }
        const Json &attrs = table ? table->attrs() : array->attrs();
        const Json &want_map = *t.find("line_map");
        // An empty map in the listing means there is nothing to compare, and the attributes need
        // not have the key.
        if (want_map.size() > 0) {
            const Json *got = attrs.find("line_map");
            ASSERT_NE(got, nullptr);
            ASSERT_EQ(got->size(), want_map.size());
            for (size_t k = 0; k < want_map.size(); ++k) {
                // Compared by position, so the order of the codes must match as well as their
                // ranges.
                const auto &[code, range] = want_map.as_object()[k];
                EXPECT_EQ(got->as_object()[k].first, code);
                EXPECT_EQ(got->as_object()[k].second.as_array()[0].as_int(),
                          range.as_array()[0].as_int());
                EXPECT_EQ(got->as_object()[k].second.as_array()[1].as_int(),
                          range.as_array()[1].as_int());
            }
        }
        for (size_t k = 0; k < cols.size(); ++k) {
            const CArray &c = *cols[k];
            EXPECT_EQ(c.dtype().numpy_str(), t.find("dtypes")->as_array()[k].as_string());
            const std::string want = read_file(t.find("files")->as_array()[k].as_string());
            // The buffer below is sized from the expected bytes, while read_all writes as many as
            // the column holds. Stopping on a mismatch keeps it from writing past the end.
            ASSERT_EQ(static_cast<size_t>(c.size()) * c.dtype().itemsize, want.size());
            std::string got(want.size(), '\0');
            c.read_all(got.data());
            // Comparing inside EXPECT_TRUE prints just the path on failure, not two long binary
            // strings.
            EXPECT_TRUE(got == want) << c.path();
        }
    }
}
