// Binding module "daemon", model half: BackendSelection, the backend and firmware functions,
// file digests, the ONNX metadata report, manifest verification and the controller contract.
#include "py/bindings/daemon_model.hpp"

#include <cstring>

#include "daemon/backend.hpp"
#include "daemon/error.hpp"
#include "daemon/model.hpp"
#include "daemon/onnx.hpp"

namespace velk::py {

using namespace velk::daemon;

namespace {

// File errors become OSError "path: message"; every other daemon error ValueError.
[[noreturn]] void raise_daemon(const DaemonError& e) {
  // An interruption is tested before the file case, so an interrupted error never turns into
  // OSError even if it also carries a path.
  if (e.is_interrupted()) raise_interrupted();
  // The message joins path and text, so a DaemonError on "models/a.onnx" with message "not found"
  // reaches Python as OSError("models/a.onnx: not found").
  if (e.is_io()) raise(PyExc_OSError, e.path + ": " + e.message());
  raise_value(e.message());
}
// ControllerError holds either a DaemonError, which gets exactly the raise_daemon mapping, or an
// UnsafeLocation, which becomes a ValueError carrying its own message.
[[noreturn]] void raise_controller(const ControllerError& e) {
  if (const auto* d = std::get_if<DaemonError>(&e)) raise_daemon(*d);
  raise_value(std::get<UnsafeLocation>(e).message());
}
// Unwraps a std::expected for the bindings: on success the value is moved out, and on failure this
// never returns. The mapping is chosen at compile time from the error type, so E must be
// ControllerError or something raise_daemon accepts.
template <class T, class E>
T take(std::expected<T, E>&& r) {
  if (!r) {
    if constexpr (std::is_same_v<E, ControllerError>)
      raise_controller(r.error());
    else
      raise_daemon(r.error());
  }
  // Moving is allowed because r was passed as an rvalue and the caller does not use it afterwards.
  return std::move(*r);
}

// A str, bytes or os.PathLike argument as the file system's bytes (str through the file
// system encoding, as os functions do).
std::string to_path(pyb::handle h, const char* name) {
  // PyOS_FSPath returns a new str or bytes reference. It returns null with an exception set when
  // the object is not str, bytes or os.PathLike, or when its __fspath__ raised.
  PyObject* fs = PyOS_FSPath(h.ptr());
  if (!fs) {
    PyObject *type, *value, *tb;
    // PyErr_Fetch hands the three references to this code, so each path below must either restore
    // them or release them.
    PyErr_Fetch(&type, &value, &tb);
    // Normalizing makes value an exception instance, so str(value) gives its message text rather
    // than a raw argument.
    PyErr_NormalizeException(&type, &value, &tb);
    std::string msg;
    if (value) {
      // If str() or the UTF-8 view fails, msg stays empty; PyErr_Clear below drops any error those
      // calls set.
      PyObject* s = PyObject_Str(value);
      if (s) {
        if (const char* u = PyUnicode_AsUTF8(s)) msg = u;
        Py_DECREF(s);
      }
    }
    PyErr_Clear();
    // Only a TypeError is rewritten to name the argument. Any other exception, such as one raised
    // inside a user's __fspath__, is restored unchanged and propagated.
    const bool is_type = type && PyErr_GivenExceptionMatches(type, PyExc_TypeError);
    if (!is_type) {
      // PyErr_Restore steals the references, so this branch must not decref them.
      PyErr_Restore(type, value, tb);
      raise_current();
    }
    // On the TypeError branch the references are still owned here and are released before the
    // replacement error is raised.
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    // The result reads "argument 'path': " followed by the original TypeError text, using the
    // Python-facing name passed in.
    raise_type(std::string("argument '") + name + "': " + msg);
  }
  // Stealing fs ties its lifetime to path, so it is released on every exit, including the raises
  // below.
  pyb::object path = pyb::reinterpret_steal<pyb::object>(fs);
  pyb::object bytes;
  // A str is encoded with the file system encoding, as os functions do; a bytes result is used as
  // it is.
  if (PyUnicode_Check(fs)) {
    PyObject* b = PyUnicode_EncodeFSDefault(fs);
    if (!b) raise_current();
    bytes = pyb::reinterpret_steal<pyb::object>(b);
  } else {
    bytes = path;
  }
  char* data = nullptr;
  Py_ssize_t n = 0;
  // data points into the bytes object's buffer, which stays valid only while bytes is alive, so it
  // is copied into out before returning.
  if (PyBytes_AsStringAndSize(bytes.ptr(), &data, &n) < 0) raise_current();
  std::string out(data, static_cast<std::size_t>(n));
  // Because a length pointer is passed, PyBytes_AsStringAndSize does not reject interior zero
  // bytes. They are checked here, since a C path ends at the first zero and "a\0b" would silently
  // name "a".
  if (out.find('\0') != std::string::npos)
    raise_value(std::string("argument '") + name + "': embedded null byte");
  return out;
}

// An explicit None yields nullopt, so an omitted path stays distinct from any given one; errors
// name the argument by its Python name.
std::optional<std::string> opt_path(const Args& a, const char* name) {
  if (a.is_none(name)) return std::nullopt;
  return to_path(a[name], a.name_of(name));
}

pyb::list str_list(const std::vector<std::string>& xs) {
  pyb::list out;
  for (const auto& x : xs) out.append(pyb::str(x));
  return out;
}
// Each entry goes through path_display before becoming a str, unlike str_list, which passes its
// text through untouched.
pyb::list path_list(const std::vector<std::string>& xs) {
  pyb::list out;
  for (const auto& x : xs) out.append(pyb::str(path_display(x)));
  return out;
}
pyb::list backend_list(const std::vector<Backend>& xs) {
  pyb::list out;
  for (Backend b : xs) out.append(pyb::str(backend_name(b)));
  return out;
}

// ---- dictionaries of the ONNX report

pyb::dict tensor_spec_to_dict(const TensorSpec& t) {
  pyb::dict d;
  d["name"] = pyb::str(t.name);
  d["elem_type"] = pyb::int_(t.elem_type);
  d["has_shape"] = pyb::bool_(t.has_shape);
  pyb::list shape;
  for (const Dim& dim : t.shape) {
    // Each dimension maps by kind: Symbolic "N" then Fixed 3 then Unknown give ["N", 3, None]. An
    // empty list alone cannot tell a scalar from a missing shape, which is why has_shape is kept
    // beside it.
    switch (dim.kind) {
      case Dim::Kind::Fixed: shape.append(pyb::int_(dim.value)); break;
      case Dim::Kind::Symbolic: shape.append(pyb::str(dim.param)); break;
      case Dim::Kind::Unknown: shape.append(pyb::none()); break;
    }
  }
  d["shape"] = shape;
  return d;
}

pyb::dict model_info_to_dict(const OnnxModelInfo& info) {
  pyb::dict d;
  d["ir_version"] = pyb::int_(info.ir_version);
  d["producer_name"] = pyb::str(info.producer_name);
  d["producer_version"] = pyb::str(info.producer_version);
  d["graph_name"] = pyb::str(info.graph_name);
  const auto def = info.default_opset();
  // Both branches are wrapped in pyb::object so the conditional has one type; an absent default
  // opset becomes None.
  d["default_opset"] = def ? pyb::object(pyb::int_(*def)) : pyb::object(pyb::none());
  pyb::list opsets;
  for (const auto& o : info.opset_import) {
    pyb::dict od;
    od["domain"] = pyb::str(o.domain);
    od["version"] = pyb::int_(o.version);
    opsets.append(od);
  }
  d["opset_import"] = opsets;
  pyb::list inputs, outputs;
  for (const auto& t : info.inputs) inputs.append(tensor_spec_to_dict(t));
  for (const auto& t : info.outputs) outputs.append(tensor_spec_to_dict(t));
  d["inputs"] = inputs;
  d["outputs"] = outputs;
  d["op_types"] = str_list(info.op_types);
  d["external_data_files"] = str_list(info.external_data_files);
  pyb::list inits;
  // Only initializer metadata is reported (name, type code, dims, external flag); no tensor data
  // is copied into Python.
  for (const auto& i : info.initializers) {
    pyb::dict id;
    id["name"] = pyb::str(i.name);
    id["data_type"] = pyb::int_(i.data_type);
    pyb::list dims;
    for (auto v : i.dims) dims.append(pyb::int_(v));
    id["dims"] = dims;
    id["external"] = pyb::bool_(i.external);
    inits.append(id);
  }
  d["initializers"] = inits;
  return d;
}

// ---- BackendSelection

pyb::object sel_backend(BackendSelection& s) { return pyb::str(backend_name(s.backend)); }
pyb::object sel_reason(BackendSelection& s) { return pyb::str(reason_text(s.reason)); }
pyb::object sel_requested(BackendSelection& s) {
  // With no explicit request the property is None rather than an empty string.
  if (!s.requested) return pyb::none();
  return pyb::str(backend_name(*s.requested));
}
pyb::object sel_attempt_order(BackendSelection& s) { return backend_list(s.attempt_order); }
pyb::object sel_available(BackendSelection& s) { return str_list(s.available_providers); }
pyb::object sel_is_degraded(BackendSelection& s) { return pyb::bool_(s.is_degraded()); }
// Ignores the selection it is called on and gives the same result as backend_provider_names; an
// unparsable name fails through take.
pyb::object sel_provider_names(BackendSelection&, Args& a) {
  const auto text = a.get<std::string>("backend");
  return str_list(provider_chain(take(parse_backend(text))));
}
// Produces, for example, "BackendSelection(backend='cpu', reason='…')" with the reason text filled
// in.
std::string sel_repr(BackendSelection& s) {
  return std::string("BackendSelection(backend='") + backend_name(s.backend) + "', reason='" +
         reason_text(s.reason) + "')";
}

// ---- functions

pyb::object select_execution_backend(Args& a) {
  std::vector<std::string> available;
  // Any sequence is accepted, but every item must be a str; a failure names the argument
  // "available".
  for (auto& item : to_sequence(a["available"], a.name_of("available")))
    available.push_back(to_str(item, a.name_of("available")));
  // None means no explicit request, which select_backend receives as an empty optional.
  const auto requested = a.get_opt<std::string>("requested");
  return make(take(select_backend(available, requested)));
}

pyb::object backend_provider_names(Args& a) {
  const auto text = a.get<std::string>("backend");
  return str_list(provider_chain(take(parse_backend(text))));
}

// ALL_BACKENDS is copied into a vector in its own order, which this binding exposes as the
// preference order.
pyb::object backend_priority(Args&) { return backend_list({std::begin(ALL_BACKENDS), std::end(ALL_BACKENDS)}); }

pyb::object backend_provider_options(Args& a) {
  const auto text = a.get<std::string>("backend");
  const auto sdk_root = opt_path(a, "sdk_root");
  const auto firmware = opt_path(a, "firmware");
  const auto cache_dir = opt_path(a, "cache_dir");
  const auto target = a.get_opt<std::string>("target");
  // The backend name is parsed only after every argument has been converted, so argument type
  // errors are raised before a bad backend name is reported.
  const Backend b = take(parse_backend(text));
  std::optional<VitisAiConfig> config;
  // A VitisAI config is built only when sdk_root, firmware and cache_dir are all given. If any one
  // is None, provider_options receives no config. target falls back to DEFAULT_NPU_TARGET.
  if (sdk_root && firmware && cache_dir)
    config = VitisAiConfig::from_sdk_root(*sdk_root, *firmware, *cache_dir, target ? *target : DEFAULT_NPU_TARGET);
  pyb::list out;
  // Each option map becomes a str-to-str dict, keeping the order of the returned list.
  for (const auto& map : take(provider_options(b, config))) {
    pyb::dict d;
    for (const auto& [k, v] : map) d[pyb::str(k)] = pyb::str(v);
    out.append(d);
  }
  return out;
}

// Collects the three arguments shared by npu_firmware_candidates and resolve_npu_firmware.
struct FirmwareArgs {
  std::optional<std::string> env_override;
  std::string sdk_root;
  std::optional<std::string> xclbin;
};
FirmwareArgs firmware_args(const Args& a) {
  FirmwareArgs f;
  f.env_override = a.get_opt<std::string>("env_override");
  // Only sdk_root goes through path conversion; env_override and xclbin are read as plain optional
  // strings.
  f.sdk_root = to_path(a["sdk_root"], a.name_of("sdk_root"));
  f.xclbin = a.get_opt<std::string>("xclbin");
  return f;
}

pyb::object npu_firmware_candidates(Args& a) {
  const auto f = firmware_args(a);
  return path_list(firmware_candidates(f.env_override, f.sdk_root, f.xclbin));
}

pyb::object resolve_npu_firmware(Args& a) {
  const auto f = firmware_args(a);
  return pyb::str(path_display(take(resolve_firmware(f.env_override, f.sdk_root, f.xclbin))));
}

pyb::object model_sha256(Args& a) {
  const auto path = to_path(a["path"], a.name_of("path"));
  // sha256_file_with_size also reports a size, but only the hex digest is returned.
  return pyb::str(take(sha256_file_with_size(path)).sha256);
}

pyb::object inspect_onnx_model(Args& a) {
  const auto path = to_path(a["path"], a.name_of("path"));
  return model_info_to_dict(take(inspect_onnx_file(path)));
}

pyb::object verify_model_manifest(Args& a) {
  const auto dir = to_path(a["models_dir"], a.name_of("models_dir"));
  pyb::list out;
  // The qualified name is needed because this binding has the same name and an unqualified call
  // would resolve to itself.
  for (const auto& f : take(velk::daemon::verify_model_manifest(dir))) {
    pyb::dict d;
    d["path"] = pyb::str(path_display(f.path));
    d["sha256"] = pyb::str(f.sha256);
    d["bytes"] = pyb::int_(f.bytes);
    out.append(d);
  }
  return out;
}

pyb::object validate_controller_model(Args& a) {
  const auto path = to_path(a["path"], a.name_of("path"));
  const auto expected = a.get_opt<std::string>("expected_sha256");
  // A None expected_sha256 becomes nullopt. Failures carry a ControllerError, so take uses its
  // UnsafeLocation-aware branch.
  auto model = take(velk::daemon::validate_controller_model(path, expected));
  pyb::dict d;
  d["path"] = pyb::str(path_display(model.path));
  d["sha256"] = pyb::str(model.sha256);
  d["external_data"] = path_list(model.external_data);
  d["info"] = model_info_to_dict(model.info);
  return d;
}

}  // namespace

// Exposes BackendSelection with read-only properties, one method and a repr; the signature strings
// set Python parameter names and defaults.
void add_backend_selection_class(pyb::module_& m) {
  Class<BackendSelection>("BackendSelection", {},
                          "The outcome of ranking the execution providers ONNX Runtime reported.")
      .getter<sel_backend>("backend", "Backend to attempt first (`npu`, `directml`, or `cpu`).")
      .getter<sel_reason>("reason", "Why that backend was chosen.")
      .getter<sel_requested>("requested", "The backend that was explicitly requested, if any.")
      .getter<sel_attempt_order>("attempt_order", "Backends to try, in order, until a session is created.")
      .getter<sel_available>("available_providers", "Provider names offered by ONNX Runtime.")
      .getter<sel_is_degraded>("is_degraded", "Whether selection degraded away from an explicit request.")
      .method<sel_provider_names>("provider_names($self, backend)",
                                  "ONNX Runtime provider names for one attempt on `backend`.")
      .repr<sel_repr>()
      .add_to(m);
}

// Registers the ten functions in this order. Each signature string gives the Python parameter
// names and defaults that Args reads by name.
void add_model_functions(pyb::module_& m) {
  def<select_execution_backend>(
      m, "select_execution_backend(available, requested=None)",
      "Rank the available execution providers and build the fallback ladder.\n\n`available` is the list ONNX "
      "Runtime reported; `requested` optionally names\n`npu`, `directml`, or `cpu`.");
  def<backend_provider_names>(m, "backend_provider_names(backend)",
                              "The ONNX Runtime provider chain for one session attempt on `backend`.");
  def<backend_priority>(m, "backend_priority()", "Backend identifiers in descending preference order.");
  def<backend_provider_options>(
      m, "backend_provider_options(backend, sdk_root=None, firmware=None, cache_dir=None, target=None)",
      "Per-provider option maps for one session attempt on `backend`.\n\nReturns one dict per entry of "
      "[`backend_provider_names`]. The VitisAI entry\ncarries `config_file`, `xclbin`, `target`, `cache_dir`, "
      "and `cache_key`;\nevery other provider gets an empty dict.");
  def<npu_firmware_candidates>(m, "npu_firmware_candidates(env_override, sdk_root, xclbin=None)",
                               "Candidate `.xclbin` firmware paths, in probe order.");
  def<resolve_npu_firmware>(m, "resolve_npu_firmware(env_override, sdk_root, xclbin=None)",
                            "Resolve the NPU firmware overlay to the first existing candidate path.");
  def<model_sha256>(m, "model_sha256(path)", "SHA-256 hex digest of a file, computed with a streaming reader.");
  def<inspect_onnx_model>(m, "inspect_onnx_model(path)",
                          "Decode an ONNX model's graph metadata without loading a runtime.");
  def<verify_model_manifest>(
      m, "verify_model_manifest(models_dir)",
      "Verify a model directory against its `manifest.json`.\n\nReturns one dict per covered file with its "
      "absolute `path`, `sha256`, and\n`bytes`. Raises `ValueError` on a digest or size mismatch and `OSError` "
      "if\na covered file is missing.");
  def<validate_controller_model>(
      m, "validate_controller_model(path, expected_sha256=None)",
      "Validate a controller model's integrity, companions, and graph contract.\n\nReturns a dict with `path`, "
      "`sha256`, `external_data`, and the decoded\ngraph `info`.");
}

}  // namespace velk::py
