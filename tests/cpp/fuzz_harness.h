// One fuzz input is a whole ctable of two columns: its files' contents joined by
// kFuzzSeparator, in the order of fuzz_files(). The harness writes them under a
// work directory, opens the table and each column, reads whole columns and
// ranges across chunk edges, and lets only kx::bcolz::Error pass quietly: any
// other exception, a crash or a sanitizer report is a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kx::bcolz::testing {

inline const std::string kFuzzSeparator = "\n--kx-file--\n";

// Relative paths, in the order an input lists their contents.
const std::vector<std::string> &fuzz_files();

// Joins file contents into one input (the inverse of what the harness splits).
std::string fuzz_input(const std::vector<std::string> &contents);

// Valid tables of several dtypes and chunk layouts, to start the fuzzer from.
std::vector<std::string> fuzz_seeds();

void fuzz_one(const uint8_t *data, size_t size, const std::string &workdir);

} // namespace kx::bcolz::testing
