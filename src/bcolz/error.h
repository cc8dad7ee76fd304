// Errors of the bcolz reader. Every one names the file or directory it is about,
// so a broken bundle can be mended without a debugger.
#pragma once

#include <stdexcept>
#include <string>

namespace kx::bcolz {

// A corrupt, truncated or invalid file; what() is "<path>: <message>".
struct Error : std::runtime_error {
    Error(const std::string &file, const std::string &message);
    std::string path;
};

// A file or directory that is not there.
struct NotFound : Error {
    using Error::Error;
};

} // namespace kx::bcolz
