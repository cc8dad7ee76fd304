// kestrix.model.instrument: one security, fund, index or futures contract over
// its instrument record, and the sector and industry tables whose names and
// codes the records use. Instrument is a plain class made by calling `type`
// (the host reads and sets its attributes freely); the two code-table items,
// read off the hot path, are pybind11 classes.
#include "common/dates.h"
#include "common/native.h"
#include "common/pyclass.h"

namespace {

// ---------------------------------------------------------------------------
// Instrument: a plain Python class whose instance dict *is* the record, so
// attribute reads stay as cheap as on any Python object and the record's key
// order is the attribute order.

const char *const kEnvModule = "kestrix.environment";
const char *const kUtilsModule = "kestrix.utils";

using kx::environment;

// Only the exact text "0000-00-00" selects dflt. Anything else must split on "-" into exactly
// three parts: "2015-06-12" becomes the datetime for 2015, 6, 12 with no time of day, while
// "2015-06" raises ValueError.
py::object fix_date(py::object ds, py::object dflt) {
    if (ds.equal(py::str("0000-00-00")))
        return dflt;
    py::object parts = ds.attr("split")(py::str("-"));
    py::list seq(parts);
    // the same complaints as unpacking into year, month, day
    if (seq.size() < 3)
        kx::raise(PyExc_ValueError, "not enough values to unpack (expected 3, got " +
                                        std::to_string(seq.size()) + ")");
    if (seq.size() > 3)
        kx::raise(PyExc_ValueError, "too many values to unpack (expected 3)");
    // Building a py::int_ from text converts as Python's int() does, so "06" gives 6 and a part
    // that is not a number raises.
    py::int_ year{py::object(seq[0])}, month{py::object(seq[1])}, day{py::object(seq[2])};
    return kx::steal(PyObject_CallFunctionObjArgs(kx::dates::datetime_type(), year.ptr(),
                                                  month.ptr(), day.ptr(), nullptr));
}

// The dict is adopted, not copied: the date conversion below also rewrites the caller's dict, and
// later attribute writes land in it. With the default converter, the date entries must still be
// text when they get here, since it calls split on them.
void instrument_init(py::object self, py::object dic) {
    // This assignment is also the type check. Python refuses a __dict__ that is not a dict, which
    // is what makes the unchecked borrow below valid.
    if (PyObject_SetAttrString(self.ptr(), "__dict__", dic.ptr()) < 0)
        throw py::error_already_set();
    py::dict record = py::reinterpret_borrow<py::dict>(dic);
    // The defaults and the converter are read through the object so that a
    // subclass may replace them.
    const char *keys[][2] = {{"listed_date", "DEFAULT_LISTED_DATE"},
                             {"de_listed_date", "DEFAULT_DE_LISTED_DATE"},
                             {"maturity_date", "DEFAULT_DE_LISTED_DATE"}};
    // A key the record lacks is skipped, not filled with its default, so reading that attribute
    // later raises AttributeError unless a subclass supplies it. maturity_date shares the
    // de-listing default.
    for (const auto &k : keys) {
        py::str key(k[0]);
        PyObject *value = PyDict_GetItemWithError(record.ptr(), key.ptr());
        if (!value) {
            // A null result means either a missing key or a failed lookup; only the error
            // indicator tells them apart.
            if (PyErr_Occurred())
                throw py::error_already_set();
            continue;
        }
        py::object fixed =
            self.attr("_fix_date")(py::reinterpret_borrow<py::object>(value), self.attr(k[1]));
        // Overwriting an existing key keeps its place in the dict, so the attribute order seen by
        // __repr__ does not change.
        record[key] = fixed;
    }
}

// Builds text such as Instrument(type='CS') from whatever the instance dict holds at that moment,
// including attributes the host added later. The name comes from the object's own type, so a
// subclass shows its own.
py::str instrument_repr(py::object self) {
    py::dict attrs = self.attr("__dict__");
    py::list parts;
    for (auto item : attrs) {
        // Hold the entry: a value's repr may take it out of the record.
        py::object key = py::reinterpret_borrow<py::object>(item.first);
        py::object value = py::reinterpret_borrow<py::object>(item.second);
        parts.append(py::str("{}={}").format(key, py::repr(value)));
    }
    return py::str("{}({})").format(py::type::of(self).attr("__name__"),
                                    py::str(", ").attr("join")(parts));
}

// Chained `listed_date <= calendar_dt <= de_listed_date`: the first false
// comparison result is the answer, and de_listed_date is then not read.
py::object instrument_listing(py::object self) {
    // Read once, so that both comparisons use the same moment. Both bounds are inclusive.
    py::object now = environment().attr("calendar_dt");
    py::object first =
        kx::steal(PyObject_RichCompare(self.attr("listed_date").ptr(), now.ptr(), Py_LE));
    if (!kx::truth(first.ptr()))
        return first;
    return kx::steal(PyObject_RichCompare(now.ptr(), self.attr("de_listed_date").ptr(), Py_LE));
}

// The day counts go by trading_dt, whereas instrument_listing goes by calendar_dt, so the two may
// disagree when those clocks stand on different dates.
int64_t today() { return kx::dates::to_date_int(environment().attr("trading_dt"), "trading_dt"); }

// Days from listing up to the trading date. -1 stands for "no answer": the listing date is the
// default, the instrument is already de-listed, or it is not listed yet. 0 is a real count, so
// callers must test for -1 and not for falsehood.
long instrument_days_from_listed(py::object self) {
    py::object listed = self.attr("listed_date");
    // The default is read through the object, as in instrument_init, so a subclass with its own
    // placeholder date is still recognised here.
    if (listed.equal(self.attr("DEFAULT_LISTED_DATE")))
        return -1;
    int64_t now = today();
    // Strictly less: on the de-listing date itself the count is still given.
    if (kx::dates::to_date_int(self.attr("de_listed_date"), "de_listed_date") < now)
        return -1;
    int64_t n = kx::dates::days_between(kx::dates::to_date_int(listed, "listed_date"), now);
    return n >= 0 ? static_cast<long>(n) : -1;
}

// The function is fetched by name on each access, so a replacement set in kestrix.utils takes
// effect without rebuilding the class.
py::object instrument_enum_type(py::object self) {
    return kx::host(kUtilsModule, "instrument_type_str2enum")(self.attr("type"));
}

// Days from the trading date to maturity, for type "Future" only; -1 for other types, for codes
// ending in 88 or 99, and once maturity has passed. The type test comes first, so other
// instruments need no maturity_date.
long instrument_days_to_expire(py::object self) {
    if (py::object(self.attr("type")).not_equal(py::str("Future")))
        return -1;
    py::object code = self.attr("order_book_id");
    // The same as code[-2:]: "IF1506" gives "06" and goes on, "IF88" gives "88" and returns -1. A
    // code shorter than two characters yields itself without an error.
    py::object tail = code[py::slice(py::int_(-2), py::none(), py::none())];
    if (tail.equal(py::str("88")) || tail.equal(py::str("99")))
        return -1;
    // The arguments run forward from today, the reverse of instrument_days_from_listed, so a
    // maturity still ahead counts as positive.
    int64_t n = kx::dates::days_between(
        today(), kx::dates::to_date_int(self.attr("maturity_date"), "maturity_date"));
    return n < 0 ? -1 : static_cast<long>(n);
}

// ---------------------------------------------------------------------------
// Sector and industry tables: fixed items made once at import.

struct SectorCodeItem {
    // Python objects rather than C strings, so the getters hand back the stored object without
    // building a new one. The constructor accepts any object and checks no types.
    py::object cn, en, name;
};

struct IndustryCodeItem {
    py::object code, name;
};

struct SectorRow {
    // Plain C strings keep the table free of Python objects; those are made from it in the module
    // body, when the interpreter is running.
    const char *cn, *en, *name;
};

struct IndustryRow {
    const char *code, *name;
};

// The third column is also the attribute name on SectorCode, so it must be unique and a valid
// identifier: SectorCode.HealthCare.en is "health care". py::str decodes these literals as UTF-8,
// so they must stay in that encoding.
const SectorRow kSectors[] = {
    {"能源", "energy", "Energy"},
    {"原材料", "materials", "Materials"},
    {"非必需消费品", "consumer discretionary", "ConsumerDiscretionary"},
    {"必需消费品", "consumer staples", "ConsumerStaples"},
    {"医疗保健", "health care", "HealthCare"},
    {"金融", "financials", "Financials"},
    {"信息技术", "information technology", "InformationTechnology"},
    {"电信服务", "telecommunication services", "TelecommunicationServices"},
    {"公共服务", "utilities", "Utilities"},
    {"工业", "industrials", "Industrials"},
};

// The code doubles as the attribute name on IndustryCode, so IndustryCode.A01.name is "农业".
// Numbers run on across the letters instead of restarting: B06 follows A05.
const IndustryRow kIndustries[] = {
    {"A01", "农业"},
    {"A02", "林业"},
    {"A03", "畜牧业"},
    {"A04", "渔业"},
    {"A05", "农、林、牧、渔服务业"},
    {"B06", "煤炭开采和洗选业"},
    {"B07", "石油和天然气开采业"},
    {"B08", "黑色金属矿采选业"},
    {"B09", "有色金属矿采选业"},
    {"B10", "非金属矿采选业"},
    {"B11", "开采辅助活动"},
    {"B12", "其他采矿业"},
    {"C13", "农副食品加工业"},
    {"C14", "食品制造业"},
    {"C15", "酒、饮料和精制茶制造业"},
    {"C16", "烟草制品业"},
    {"C17", "纺织业"},
    {"C18", "纺织服装、服饰业"},
    {"C19", "皮革、毛皮、羽毛及其制品和制鞋业"},
    {"C20", "木材加工及木、竹、藤、棕、草制品业"},
    {"C21", "家具制造业"},
    {"C22", "造纸及纸制品业"},
    {"C23", "印刷和记录媒介复制业"},
    {"C24", "文教、工美、体育和娱乐用品制造业"},
    {"C25", "石油加工、炼焦及核燃料加工业"},
    {"C26", "化学原料及化学制品制造业"},
    {"C27", "医药制造业"},
    {"C28", "化学纤维制造业"},
    {"C29", "橡胶和塑料制品业"},
    {"C30", "非金属矿物制品业"},
    {"C31", "黑色金属冶炼及压延加工业"},
    {"C32", "有色金属冶炼和压延加工业"},
    {"C33", "金属制品业"},
    {"C34", "通用设备制造业"},
    {"C35", "专用设备制造业"},
    {"C36", "汽车制造业"},
    {"C37", "铁路、船舶、航空航天和其它运输设备制造业"},
    {"C38", "电气机械及器材制造业"},
    {"C39", "计算机、通信和其他电子设备制造业"},
    {"C40", "仪器仪表制造业"},
    {"C41", "其他制造业"},
    {"C42", "废弃资源综合利用业"},
    {"C43", "金属制品、机械和设备修理业"},
    {"D44", "电力、热力生产和供应业"},
    {"D45", "燃气生产和供应业"},
    {"D46", "水的生产和供应业"},
    {"E47", "房屋建筑业"},
    {"E48", "土木工程建筑业"},
    {"E49", "建筑安装业"},
    {"E50", "建筑装饰和其他建筑业"},
    {"F51", "批发业"},
    {"F52", "零售业"},
    {"G53", "铁路运输业"},
    {"G54", "道路运输业"},
    {"G55", "水上运输业"},
    {"G56", "航空运输业"},
    {"G57", "管道运输业"},
    {"G58", "装卸搬运和运输代理业"},
    {"G59", "仓储业"},
    {"G60", "邮政业"},
    {"H61", "住宿业"},
    {"H62", "餐饮业"},
    {"I63", "电信、广播电视和卫星传输服务"},
    {"I64", "互联网和相关服务"},
    {"I65", "软件和信息技术服务业"},
    {"J66", "货币金融服务"},
    {"J67", "资本市场服务"},
    {"J68", "保险业"},
    {"J69", "其他金融业"},
    {"K70", "房地产业"},
    {"L71", "租赁业"},
    {"L72", "商务服务业"},
    {"M73", "研究和试验发展"},
    {"M74", "专业技术服务业"},
    {"M75", "科技推广和应用服务业"},
    {"N76", "水利管理业"},
    {"N77", "生态保护和环境治理业"},
    {"N78", "公共设施管理业"},
    {"O79", "居民服务业"},
    {"O80", "机动车、电子产品和日用产品修理业"},
    {"O81", "其他服务业"},
    {"P82", "教育"},
    {"Q83", "卫生"},
    {"Q84", "社会工作"},
    {"R85", "新闻和出版业"},
    {"R86", "广播、电视、电影和影视录音制作业"},
    {"R87", "文化艺术业"},
    {"R88", "体育"},
    {"R89", "娱乐业"},
    {"S90", "综合"},
};

// Serves both repr and str, giving for example "Energy: energy, 能源".
py::str sector_text(const SectorCodeItem &s) {
    return py::str("{}: {}, {}").format(s.name, s.en, s.cn);
}

// No space follows the colon, unlike sector_text: "A01:农业".
py::str industry_text(const IndustryCodeItem &i) {
    return py::str("{0}:{1}").format(i.code, i.name);
}

py::handle type_type() { return reinterpret_cast<PyObject *>(&PyType_Type); }
py::tuple object_bases() {
    return py::make_tuple(py::handle(reinterpret_cast<PyObject *>(&PyBaseObject_Type)));
}

} // namespace

KX_MODULE(m) {
    m.doc() = "Instruments and the sector and industry code tables.";
    // Host names the members use; bound now, looked up again at call time.
    kx::module(kEnvModule);
    kx::module(kUtilsModule);

    // Stands in for an unknown listing date: days_from_listed compares against it and answers -1.
    py::object dflt_listed = kx::dates::make_datetime(19900101000000);
    // Far enough ahead that an instrument with no known end passes the upper bound in listing and
    // the de-listed test in days_from_listed.
    py::object dflt_de_listed = kx::dates::make_datetime(29991231000000);

    // _fix_date has to be a static method, because instrument_init calls it through the object
    // with just the value and the default. listing and enum_type are read as attributes, while the
    // two day counts must be called.
    m.attr("Instrument") =
        kx::ClassBuilder(type_type(), "Instrument", object_bases(), KX_MODULE_PATH)
            .attr("DEFAULT_LISTED_DATE", dflt_listed)
            .attr("DEFAULT_DE_LISTED_DATE", dflt_de_listed)
            .def_staticmethod("_fix_date", &fix_date, py::arg("ds"), py::arg("dflt"))
            .def("__init__", &instrument_init, py::arg("self"), py::arg("dic"))
            .def("__repr__", &instrument_repr, py::arg("self"))
            .def_property("listing", &instrument_listing)
            .def("days_from_listed", &instrument_days_from_listed, py::arg("self"))
            .def_property("enum_type", &instrument_enum_type)
            .def("days_to_expire", &instrument_days_to_expire, py::arg("self"))
            .finish();

    // Registered before the SectorCode loop, since py::cast can only convert a C++ type that
    // pybind11 already knows. The properties are read-only because each item is shared by everyone
    // who reads the table.
    py::class_<SectorCodeItem>(m, "SectorCodeItem")
        .def(py::init([](py::object cn, py::object en, py::object name) {
                 return SectorCodeItem{std::move(cn), std::move(en), std::move(name)};
             }),
             py::arg("cn"), py::arg("en"), py::arg("name"))
        .def_property_readonly("cn", [](const SectorCodeItem &s) { return s.cn; })
        .def_property_readonly("en", [](const SectorCodeItem &s) { return s.en; })
        .def_property_readonly("name", [](const SectorCodeItem &s) { return s.name; })
        .def("__repr__", &sector_text)
        .def("__str__", &sector_text);
    kx::place_methods(m.attr("SectorCodeItem"));

    // An ordinary class with one attribute per row, not an Enum: it cannot be iterated or searched
    // by value.
    kx::ClassBuilder sectors(type_type(), "SectorCode", object_bases(), KX_MODULE_PATH);
    for (const auto &row : kSectors)
        sectors.attr(row.name,
                     py::cast(SectorCodeItem{py::str(row.cn), py::str(row.en), py::str(row.name)}));
    m.attr("SectorCode") = sectors.finish();

    // The same order applies here: the item type is registered first, then the rows are cast.
    py::class_<IndustryCodeItem>(m, "IndustryCodeItem")
        .def(py::init([](py::object code, py::object name) {
                 return IndustryCodeItem{std::move(code), std::move(name)};
             }),
             py::arg("code"), py::arg("name"))
        .def_property_readonly("code", [](const IndustryCodeItem &i) { return i.code; })
        .def_property_readonly("name", [](const IndustryCodeItem &i) { return i.name; })
        .def("__repr__", &industry_text)
        .def("__str__", &industry_text);
    kx::place_methods(m.attr("IndustryCodeItem"));

    kx::ClassBuilder industries(type_type(), "IndustryCode", object_bases(), KX_MODULE_PATH);
    for (const auto &row : kIndustries)
        industries.attr(row.code, py::cast(IndustryCodeItem{py::str(row.code), py::str(row.name)}));
    m.attr("IndustryCode") = industries.finish();
}
