#include "bcolz/bcolz.h"

#include <stdexcept>

namespace kx::bcolz {

std::string DType::numpy_str() const { return ""; }
DType DType::parse(const std::string& text) { throw std::invalid_argument(text); }

struct CArray::Impl {
    std::string path;
    DType dtype{Kind::Bool, 1};
    Json attrs;
};
CArray::CArray(const std::string& rootdir) { throw Error(rootdir, "reader not built yet"); }
CArray::~CArray() = default;
CArray::CArray(CArray&&) noexcept = default;
CArray& CArray::operator=(CArray&&) noexcept = default;
const std::string& CArray::path() const { return impl_->path; }
int64_t CArray::size() const { return 0; }
const DType& CArray::dtype() const { return impl_->dtype; }
int64_t CArray::chunklen() const { return 1; }
void CArray::read(int64_t, int64_t, void*) const { throw Error(impl_->path, "not built yet"); }
const Json& CArray::attrs() const { return impl_->attrs; }

struct CTable::Impl {
    std::string path;
    std::vector<std::string> names;
    std::vector<CArray> columns;
    Json attrs;
};
CTable::CTable(const std::string& rootdir) { throw Error(rootdir, "reader not built yet"); }
CTable::~CTable() = default;
CTable::CTable(CTable&&) noexcept = default;
CTable& CTable::operator=(CTable&&) noexcept = default;
const std::string& CTable::path() const { return impl_->path; }
const std::vector<std::string>& CTable::names() const { return impl_->names; }
const CArray& CTable::column(const std::string& name) const { throw Error(impl_->path, name); }
const CArray* CTable::find(const std::string&) const { return nullptr; }
const CArray& CTable::column(size_t i) const { return impl_->columns.at(i); }
int64_t CTable::size() const { return 0; }
const Json& CTable::attrs() const { return impl_->attrs; }

bool is_ctable(const std::string&) { return false; }

}  // namespace kx::bcolz
