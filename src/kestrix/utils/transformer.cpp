// kestrix.utils.transformer: the checker of user code in safe mode. It walks
// the syntax tree before the code is compiled and refuses imports of denied
// modules, denied bare names and denied names inside attribute expressions.
// It is a deny list, not a sandbox. Inside an interactive shell it installs
// itself among the shell's syntax-tree transformers. Transformer derives from
// ast.NodeTransformer, so it is made by calling that class's metaclass.
#include "common/pyclass.h"
#include "common/readfile.h"

#include <set>
#include <string>

namespace {

// Entries are joined unescaped into regular expressions, so a name with special characters would
// act as pattern text. The list also serves the bare-name and attribute checks, which is why it
// holds names that are not modules, such as eval and __subclasses__.
const char *const kDisAllowedImport[] = {"os",
                                         "sys",
                                         "six",
                                         "subprocess",
                                         "pickle",
                                         "socket",
                                         "ast",
                                         "builtins",
                                         "IPython",
                                         "ipykernel",
                                         "imp",
                                         "importlib",
                                         "urllib",
                                         "requests",
                                         "runpy",
                                         "pymongo",
                                         "psycopg2",
                                         "asyncpg",
                                         "pymysql",
                                         "sqlalchemy",
                                         "redis",
                                         "rediscluster",
                                         "kafka",
                                         "zqcelery",
                                         "backtest",
                                         "Quorvex",
                                         "kestrix",
                                         "zipline",
                                         "zqkxapi",
                                         "kestrix_mod_corvane",
                                         "kestrix_mod_stock",
                                         "kestrix_mod_stock_paper",
                                         "kestrix_mod_metal",
                                         "kestrix_mod_metal_paper",
                                         "kestrix_mod_forex",
                                         "kestrix_mod_forex_paper",
                                         "kestrix_mod_tick",
                                         "kestrix_mod_fund",
                                         "kestrix_mod_fund_paper",
                                         "kestrix_mod_turnover",
                                         "kestrix_mod_bond",
                                         "kestrix_mod_simuent",
                                         "kestrix_mod_realtime",
                                         "kestrix_mod_quants",
                                         "kestrix_mod_analyser",
                                         "get_ipython",
                                         "urlopen",
                                         "distutils",
                                         "eval",
                                         "__import__",
                                         "__builtins__",
                                         "__subclasses__"};

// Tested for bare names on top of the import list. exec and open stand only here, so they are
// refused as plain names but not as attribute names: db.open passes, open(p) does not.
const char *const kDisAllowedGlobal[] = {"get_ipython", "__import__", "__builtins__",
                                         "exec",        "eval",       "open"};

py::module_ self_module() { return kx::module(KX_MODULE_PATH); }

// Raises InputRejected with the message. On its way out each enclosing visit wraps it in a new
// InputRejected; the text stays the same, because the str of an exception with one argument is the
// str of that argument.
[[noreturn]] void reject(py::object message) {
    PyErr_SetObject(self_module().attr("InputRejected").ptr(), message.ptr());
    throw py::error_already_set();
}

// Local module files already examined by the check under way. A check is one
// outermost visit: modules that import each other, or themselves, are read
// once, so the walk always ends. Walks never overlap (one thread, one check at
// a time), so one record serves the process.
struct Check {
    // Number of CheckScope objects now alive; 0 means that no check is running.
    int depth = 0;
    std::set<std::string> examined;
};
// Made by KX_MODULE at load and kept for the life of the process.
Check *check_state = nullptr;

// Marks a visit or a file check as running. The destructor also runs when a refusal unwinds the
// stack, so the depth returns to 0 and the next check starts afresh.
class CheckScope {
  public:
    CheckScope() {
        // Tests the depth before the increment: only the outermost scope sees 0 and clears the
        // record, while nested ones add to it.
        if (check_state->depth++ == 0)
            check_state->examined.clear();
    }
    ~CheckScope() { --check_state->depth; }
    // A copy would lower the depth a second time on destruction.
    CheckScope(const CheckScope &) = delete;
    CheckScope &operator=(const CheckScope &) = delete;
};

// ---------------------------------------------------------------------------
// Deny lists in force

void reset_lists(py::object self, py::object dis_import, py::object dis_global) {
    py::module_ re = kx::module("re");
    // Keeps the caller's own object, not a copy, because reset_dis compares by identity.
    self.attr("DIS_ALLOWED_IMPORT") = dis_import;
    // An empty list must deny nothing: an empty group would match empty texts.
    py::str group = py::len(dis_import) == 0
                        ? py::str("((?!))")
                        : py::str("(") + py::str("|").attr("join")(dis_import) + py::str(")");
    // Matches a denied name as a whole dotted part anywhere in the path: with os on the list,
    // "os", "os.path" and "a.os" match, while "osmium" does not.
    self.attr("DIS_ALLOWED_IMPORT_PATTERN") =
        re.attr("compile")(py::str("(^|.*\\.)") + group + py::str("(\\.|$)"));
    // Made for the output of ast.dump, which prints names in single quotes. It finds 'os' as a
    // complete quoted text, and group 1 is the name without the quotes.
    self.attr("DIS_ALLOWED_EXPR_PATTERN") =
        re.attr("compile")(py::str("\\'") + group + py::str("\\'"));
    self.attr("DIS_ALLOWED_GLOBAL") = dis_global;
}

// Called without arguments, _reset_dis falls back on its defaults, the full lists.
void transformer_init(py::object self) { self.attr("_reset_dis")(); }

void reset_dis(py::object self) {
    py::module_ mod = self_module();
    // Tests identity, not equality: the full lists are the very tuples set on the module, while
    // reduce_from builds new ones. If both are still in place, compiling the patterns again is
    // spared.
    if (self.attr("DIS_ALLOWED_IMPORT").is(mod.attr("DIS_ALLOWED_IMPORT")) &&
        self.attr("DIS_ALLOWED_GLOBAL").is(mod.attr("DIS_ALLOWED_GLOBAL")))
        return;
    self.attr("_reset_dis")();
}

// `mod` is passed in because the module's own import installs the checker,
// before the module can be found by name.
void reduce_from(py::module_ mod, py::object self, py::object r_dis) {
    // None or an empty list leaves the lists in force as they are.
    if (!py::bool_(r_dis))
        return;
    // Names that are on neither list have no effect, and blanks are not trimmed: "os, sys" split
    // at the comma lifts os but not sys.
    py::set lifted(r_dis);
    // Subtracts from the full sets, not from the lists in force, so calls do not add up: lifting
    // os and later sys leaves os denied again. The order a set yields does not matter, since both
    // patterns bound the name on either side.
    py::tuple dis_import(mod.attr("DIS_ALLOWED_IMPORT_SET").attr("__sub__")(lifted));
    // Both lists must lose the name, because dis_allowed_global looks in both; eval, for one, is
    // on each.
    py::tuple dis_global(mod.attr("DIS_ALLOWED_GLOBAL_SET").attr("__sub__")(lifted));
    self.attr("_reset_dis")(dis_import, dis_global);
}

void reduce_dis(py::object self, py::object r_dis) { reduce_from(self_module(), self, r_dis); }

// ---------------------------------------------------------------------------
// Rules

py::object get_import_path(py::object, py::object name) {
    // Finds the source of a module relative to the current directory: "a.b" becomes
    // a/b/__init__.py if a/b is a directory, otherwise a/b.py. sys.path is not searched, so an
    // installed module normally gives None and is not read.
    py::object path_mod = kx::module("os").attr("path");
    py::str path = name.attr("replace")(".", "/");
    if (py::bool_(path_mod.attr("isdir")(path)))
        path = path + py::str("/__init__.py");
    else
        path = path + py::str(".py");
    if (py::bool_(path_mod.attr("isfile")(path)))
        return std::move(path);
    return py::none();
}

bool dis_allowed(py::object self, py::object name) {
    return !self.attr("DIS_ALLOWED_IMPORT_PATTERN").attr("match")(name).is_none();
}

bool dis_allowed_global(py::object self, py::object name) {
    // Compares whole names and uses no pattern, as a bare name has no dots.
    return self.attr("DIS_ALLOWED_GLOBAL").contains(name) ||
           self.attr("DIS_ALLOWED_IMPORT").contains(name);
}

// The result is false on every return and is not a verdict; a refusal leaves as an exception from
// the visit below.
bool dis_allowed_path(py::object self, py::object name) {
    // Opened before the file is recorded. If this were the outermost call without a scope, the
    // visit below would start a new check and clear the entry just made.
    CheckScope scope;
    py::object path = get_import_path(self, name);
    if (path.is_none())
        return false;
    // realpath makes links and different spellings of one file count as one; fsencode gives bytes
    // even for file names that are not valid UTF-8.
    std::string key = py::bytes(
        kx::module("os").attr("fsencode")(kx::module("os").attr("path").attr("realpath")(path)));
    // Recorded before the file is walked, which breaks cycles: when a imports b and b imports a,
    // the second request for a returns here. Had a finished file held something denied, the check
    // would already have ended.
    if (!check_state->examined.insert(key).second)
        return false;
    // A local module saved with a byte-order mark imports fine; checking its
    // text must not refuse it for the mark alone.
    py::object text = kx::drop_bom(kx::read_and_close(kx::module("builtins").attr("open")(path)));
    // Goes through the checker's own visit, so the imported file meets the same lists and its own
    // local imports are followed in turn. The tree is dropped afterwards; nothing is run.
    self.attr("visit")(kx::module("ast").attr("parse")(text));
    return false;
}

py::object visit(py::object self, py::object node) {
    // generic_visit calls this method again for child nodes, so scopes nest as deep as the tree.
    CheckScope scope;
    try {
        // Calls the base class's method directly, since self.visit would come back here without
        // end. The base picks visit_Name, visit_Import and so on by node type and otherwise walks
        // the children.
        return kx::module("ast").attr("NodeTransformer").attr("visit")(self, node);
    } catch (py::error_already_set &e) {
        // KeyboardInterrupt and SystemExit pass unchanged. Every other error, even a SyntaxError
        // in a local module, becomes InputRejected; IPython passes that type on, but drops a
        // transformer that raises anything else.
        if (!e.matches(PyExc_Exception))
            throw;
        // The caught error travels as the argument; no cause and no context.
        py::object rejected = self_module().attr("InputRejected")(e.value());
        PyException_SetCause(rejected.ptr(), nullptr);
        PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(rejected.ptr()));
        // PyErr_Restore takes over both references. release gives up the one to the exception, but
        // Py_TYPE only borrows the class, so it needs a reference of its own.
        Py_INCREF(type);
        PyErr_Restore(type, rejected.release().ptr(), nullptr);
        throw py::error_already_set();
    }
}

py::object visit_import(py::object self, py::object node, py::object module) {
    for (auto alias : node.attr("names")) {
        py::object name = alias.attr("name");
        // alias.name is the original name, so "import os as x" is tested as os. The name is tested
        // without the module prefix, so "from a import os" is refused too.
        if (dis_allowed(self, name))
            reject(py::str("Cannot import {}").format(name));
        // The prefix is empty for a plain import and "pkg." for "from pkg import b", which then
        // looks for pkg/b.py. If b is just a function there is no such file and nothing happens.
        dis_allowed_path(self, module + name);
    }
    // The node must be returned, because NodeTransformer deletes a statement whose visitor gives
    // None.
    return node;
}

py::object visit_import_from(py::object self, py::object node) {
    // None for "from . import x"; the pattern match then raises TypeError, which visit turns into
    // a refusal.
    py::object module = node.attr("module");
    if (dis_allowed(self, module))
        reject(py::str("Cannot import {}").format(module));
    // The module's own file comes first, then the imported names as possible submodules: "from pkg
    // import b" examines pkg/__init__.py and then pkg/b.py, where they exist.
    dis_allowed_path(self, module);
    return self.attr("visit_Import")(node, module + py::str("."));
}

// Does not look at the context, so assigning to a denied name, as in "open = 1", is refused like
// reading it.
py::object visit_name(py::object self, py::object node) {
    py::object id = node.attr("id");
    if (dis_allowed_global(self, id))
        reject(py::str("Cannot {}").format(id));
    return node;
}

py::object visit_attribute(py::object self, py::object node) {
    // The dump covers everything below the attribute, including string constants, so d['os'].name
    // is refused although no module is touched.
    py::object dump = kx::module("ast").attr("dump")(node);
    py::object found = self.attr("DIS_ALLOWED_EXPR_PATTERN").attr("search")(dump);
    if (!found.is_none())
        reject(py::str("Cannot get attr {}").format(found.attr("group")(1)));
    // A visitor of its own replaces the default descent, so the children have to be walked here.
    // In open(p).read the pattern finds nothing, as open is not on the import list; visit_Name
    // refuses it on this walk.
    self.attr("generic_visit")(node);
    return node;
}

py::object ast_parse(py::object code, py::object safe_mode) {
    py::object checker = self_module().attr("transformer");
    // The checker is shared, so names lifted by an earlier call are denied again before this
    // call's own are lifted.
    checker.attr("reset_dis")();
    // "os,sys" lifts those two names; a value that is not text, such as the default true, keeps
    // the full lists.
    if (py::isinstance<py::str>(safe_mode))
        checker.attr("reduce_dis")(safe_mode.attr("split")(","));
    // Parsed outside visit, so a syntax error in the code itself reaches the caller as
    // SyntaxError, not as InputRejected.
    py::object tree = kx::module("ast").attr("parse")(code);
    return checker.attr("visit")(tree);
}

py::tuple as_tuple(const char *const *names, size_t n) {
    py::tuple t(n);
    for (size_t i = 0; i < n; ++i)
        t[i] = py::str(names[i]);
    return t;
}

} // namespace

KX_MODULE(m) {
    m.doc() = "Checker of user strategy code for safe mode: a deny list, not a sandbox.";
    // Must exist before the first visit, since CheckScope uses the pointer without a test.
    if (!check_state)
        check_state = new Check();

    py::module_ ast = kx::module("ast");
    m.attr("ast") = ast;
    m.attr("re") = kx::module("re");
    m.attr("os") = kx::module("os");
    m.attr("get_ipython") = kx::module("IPython").attr("get_ipython");
    m.attr("InputRejected") = kx::module("IPython.core.error").attr("InputRejected");

    py::tuple dis_import = as_tuple(kDisAllowedImport, std::size(kDisAllowedImport));
    py::tuple dis_global = as_tuple(kDisAllowedGlobal, std::size(kDisAllowedGlobal));
    m.attr("DIS_ALLOWED_IMPORT") = dis_import;
    m.attr("DIS_ALLOWED_GLOBAL") = dis_global;
    // The sets serve the subtraction in reduce_from; the tuples above serve matching and the
    // identity test in reset_dis.
    m.attr("DIS_ALLOWED_IMPORT_SET") = py::set(dis_import);
    m.attr("DIS_ALLOWED_GLOBAL_SET") = py::set(dis_global);

    py::object NodeTransformer = ast.attr("NodeTransformer");
    // The _Transformer__ prefix is what Python's name mangling gives to double-underscore methods
    // of a class of this name. The defaults of _reset_dis have to be the same tuple objects that
    // were put on the module, or reset_dis would never find the full lists in place.
    py::object Transformer =
        kx::ClassBuilder(py::type::of(NodeTransformer), "Transformer",
                         py::make_tuple(NodeTransformer), KX_MODULE_PATH)
            .doc("ast for Transformer")
            .def("__init__", &transformer_init, py::arg("self"))
            .def("_reset_dis", &reset_lists, py::arg("self"), py::arg("dis_import") = dis_import,
                 py::arg("dis_global") = dis_global)
            .def("reset_dis", &reset_dis, py::arg("self"))
            .def("reduce_dis", &reduce_dis, py::arg("self"), py::arg("r_dis"))
            .def("_Transformer__get_import_path", &get_import_path, py::arg("self"),
                 py::arg("name"))
            .def("_Transformer__dis_allowed", &dis_allowed, py::arg("self"), py::arg("name"))
            .def("_Transformer__dis_allowed_path", &dis_allowed_path, py::arg("self"),
                 py::arg("name"))
            .def("_Transformer__dis_allowed_global", &dis_allowed_global, py::arg("self"),
                 py::arg("name"))
            .def("visit", &visit, py::arg("self"), py::arg("node"))
            .def("visit_Import", &visit_import, py::arg("self"), py::arg("node"),
                 py::arg("module") = "")
            .def("visit_ImportFrom", &visit_import_from, py::arg("self"), py::arg("node"))
            .def("visit_Name", &visit_name, py::arg("self"), py::arg("node"))
            .def("visit_Attribute", &visit_attribute, py::arg("self"), py::arg("node"))
            .finish();
    m.attr("Transformer") = Transformer;
    py::object checker = Transformer();
    m.attr("transformer") = checker;

    m.def("ast_parse", &ast_parse, py::arg("code"), py::arg("safe_mode") = true,
          "Parses code, checks the tree with the shared checker (safe_mode, when a text, names "
          "the comma-separated names to allow) and returns the tree.");

    // None outside an interactive shell, in which case the checker is not installed anywhere.
    py::object ip = m.attr("get_ipython")();
    m.attr("ip") = ip;
    if (py::bool_(ip)) {
        py::object env = kx::module("os").attr("environ");
        // A missing INNER_USER counts as "0", so the checker is installed unless the variable
        // holds another value.
        if (env.attr("get")("INNER_USER", "0").equal(py::str("0"))) {
            py::object allowed_apis = env.attr("get")("ALLOWED_APIS");
            m.attr("allowed_apis") = allowed_apis;
            // A missing or empty ALLOWED_APIS leads to None below, and reduce_from then leaves the
            // full lists in force.
            bool lift = py::isinstance<py::str>(allowed_apis) && py::len(allowed_apis) > 0;
            reduce_from(m, checker,
                        lift ? allowed_apis.attr("split")(",") : py::object(py::none()));
            ip.attr("ast_transformers").attr("append")(checker);
        }
    }
}
