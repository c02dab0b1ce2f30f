// The `core` submodule: tiers and the tier router, model and session identifiers, backend and
// provider entries, and the configuration, loaded from one file or resolved. Every callable is
// one declaration; attributes are one line each.
//
// Tiers handed out are one of four shared objects, made on first need and kept for the process,
// so a parsed tier is the very object of its class attribute. Loading and resolving run without
// the interpreter lock (they read files and may wait for another process's configuration lock);
// their notices are written to sys.stderr once the call is done, also when it fails.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/utf8.h"
#include "config/document.h"
#include "config/environment.h"
#include "config/loader.h"
#include "config/resolver.h"
#include "config/tier.h"
#include "identifiers/identifiers.h"
#include "python/internal/call.h"
#include "python/internal/submodules.h"
#include "python/internal/tier_arg.h"
#include "router/router.h"

namespace zirm::py {

using config::Tier;

using identifiers::ModelId;

namespace {
// The dotted module path passed as .module in every class spec of this module.
constexpr const char kCore[] = "zirm_agent._zirm_agent.core";
}  // namespace

namespace {

// --- Shared tiers -------------------------------------------------------------------------------

constexpr const char* kTierAttributes[] = {"Fast", "Standard", "Complex", "Review"};

}  // namespace

// On the first call with a usable type, creates one instance per Tier value 0 to 3 and sets each
// as the class attribute with the same index in kTierAttributes, so that table's order must match
// the enum's integer values. attributes_set is set only after all four attributes are in place; a
// failure part way returns nullptr, and a later call builds them again.
PyTypeObject* tier_type() {
  static bool attributes_set = false;  // under the interpreter lock
  PyTypeObject* type = ClassOf<Tier>::klass().type();
  if (type == nullptr || attributes_set) return type;
  static PyObject* shared[4] = {};
  for (int i = 0; i < 4; ++i) {
    shared[i] = Boxed<Tier>::wrap(type, static_cast<Tier>(i));
    if (shared[i] == nullptr) return nullptr;
    // The class keeps its tiers for the process.
    if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), kTierAttributes[i], shared[i]) <
        0)
      return nullptr;
  }
  attributes_set = true;
  return type;
}

namespace {

// A new reference to the shared tier.
PyObject* shared_tier(Tier t) {
  // Looks the attribute up on the class each time, so the object returned is whatever that class
  // attribute currently holds.
  PyTypeObject* type = tier_type();
  if (type == nullptr) return nullptr;
  return PyObject_GetAttrString(reinterpret_cast<PyObject*>(type),
                                kTierAttributes[static_cast<int>(t)]);
}

}  // namespace

// A tier result is the shared object of its class attribute.
template <>
struct Shown<Tier> {
  // Every Tier converted to Python goes through shared_tier, so the value Tier.Standard and any
  // Standard tier returned by a call are the same object.
  static PyObject* make(Tier t) { return shared_tier(t); }
};

namespace {

// --- Argument kinds -----------------------------------------------------------------------------

// A sequence given for a list: a str is refused as a list of its characters would be.
bool to_list_items(PyObject* o, const char* name, std::vector<PyObject*>* items) {
  // A str is itself a Python sequence, so it has to be refused before the sequence check would
  // accept it.
  if (PyUnicode_Check(o)) {
    set_argument_error(name, "Can't extract `str` to `Vec`");
    return false;
  }
  if (!PySequence_Check(o)) {
    set_argument_error(name, not_an_instance(o, "Sequence"));
    return false;
  }
  return to_sequence(o, name, items);
}

struct TierSequence : Unparsed<std::vector<Tier>> {
  // Each item is converted by TierArg. After the first failure the remaining items are still
  // released but no longer converted, and tiers already pushed stay in out.
  static bool convert(PyObject* o, const char* name, std::vector<Tier>* out) {
    std::vector<PyObject*> items;
    if (!to_list_items(o, name, &items)) return false;
    bool ok = true;
    for (PyObject* item : items) {
      Tier t{};
      if (ok && !TierArg::convert(item, name, &t)) ok = false;
      if (ok) out->push_back(t);
      Py_DECREF(item);
    }
    return ok;
  }
};

// None, left out, or a sequence of str.
struct OptTextList : Unparsed<std::vector<std::string>> {
  static constexpr bool kOptional = true;
  static constexpr const char* kShown = "None";
  static bool convert(PyObject* o, const char* name, std::vector<std::string>* out) {
    // Left out or None leaves out empty and succeeds.
    if (o == nullptr || o == Py_None) return true;
    std::vector<PyObject*> items;
    if (!to_list_items(o, name, &items)) return false;
    bool ok = true;
    for (PyObject* item : items) {
      std::string_view text;
      if (ok && !to_text(item, name, &text)) ok = false;
      if (ok) out->emplace_back(text);
      Py_DECREF(item);
    }
    return ok;
  }
};

// --- Notices ------------------------------------------------------------------------------------

// Each notice as one line on sys.stderr; a stream that cannot be had or written drops it.
void write_notices(const config::Notices& notices) {
  // With no notices, sys is never imported.
  if (notices.empty()) return;
  PyObject* sys = PyImport_ImportModule("sys");
  PyObject* stream = sys ? PyObject_GetAttrString(sys, "stderr") : nullptr;
  Py_XDECREF(sys);
  if (stream == nullptr) {
    // Clears the lookup error so that a missing stderr never surfaces as an error of the call
    // being made.
    PyErr_Clear();
    return;
  }
  for (const config::Notice& n : notices) {
    const std::string line = n.text + "\n";
    PyObject* text =
        PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), "replace");
    PyObject* done = text ? PyObject_CallMethod(stream, "write", "O", text) : nullptr;
    Py_XDECREF(text);
    // A failed write is dropped, and the loop goes on to the next notice.
    if (done == nullptr) PyErr_Clear();
    Py_XDECREF(done);
  }
  Py_DECREF(stream);
}

template <class Call>
PyObject* configuration(Call&& call) {
  // The environment is captured before the lock is released. The call then runs without the lock,
  // inside an EnvironmentScope built from that snapshot. Notices are written after the lock is
  // held again and before the result is checked, so a failing load still prints them.
  config::Notices notices;
  // The environment is read here, under the interpreter lock that guards os.environ's changes.
  const config::EnvironmentSnapshot environment = config::EnvironmentSnapshot::capture(real_os());
  config::CoreResult<config::Config> result = [&] {
    GilReleased released;
    config::EnvironmentScope scope(environment);
    // This runs without the interpreter lock, so call must not touch any Python object.
    return call(notices);
  }();
  write_notices(notices);
  if (!result.ok()) return raise(result.error());
  return to_python(std::move(result).value());
}

// --- Tier ---------------------------------------------------------------------------------------

constexpr auto kTierParse =
    declare<Text>(ClassMethod<Tier>{}, "parse", Access::None, {"s"},
                  "Parse a canonical UPPER-CASE label back into a tier.\nMirrors the upper-case "
                  "label shape that `case.toml` uses.",
                  [](std::string_view s) -> PyObject* {
                    // A label that parses returns the shared tier object; a bad label raises the
                    // parse error.
                    auto t = config::parse_tier_label(s);
                    if (!t.ok()) return raise(t.error());
                    return shared_tier(t.value());
                  });

PyObject* tier_str(PyObject* self) { return new_text(config::tier_label(Boxed<Tier>::of(self))); }
PyObject* tier_repr(PyObject* self) {
  // Shows "Tier." followed by the variant name; str() shows the upper-case label instead.
  return new_text("Tier." + std::string(config::tier_variant_name(Boxed<Tier>::of(self))));
}
PyObject* tier_int(PyObject* self) {
  // Gives the enum's integer, which is the same as the tier's index in kTierAttributes.
  return PyLong_FromLong(static_cast<long>(Boxed<Tier>::of(self)));
}

PyObject* tier_compare(PyObject* self, PyObject* other, int op) {
  // Ordering comparisons return NotImplemented, so Python raises TypeError for < and >.
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  const long long mine = static_cast<long long>(Boxed<Tier>::of(self));
  long long theirs = 0;
  PyTypeObject* type = tier_type();
  if (type == nullptr) return nullptr;
  // A tier is compared by its value, and any other object through __index__. Since Standard holds
  // 1, Tier.Standard == 1 is True. For "1", __index__ fails and NotImplemented is returned, so
  // Python falls back to identity and the result is False.
  if (PyObject_TypeCheck(other, type)) {
    theirs = static_cast<long long>(Boxed<Tier>::of(other));
  } else {
    PyObject* index = PyNumber_Index(other);
    if (index == nullptr) {
      PyErr_Clear();
      Py_RETURN_NOTIMPLEMENTED;
    }
    int overflow = 0;
    theirs = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    // A value too large for long long, such as 2**70, also gives NotImplemented instead of an
    // error.
    if (overflow != 0 || (theirs == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      Py_RETURN_NOTIMPLEMENTED;
    }
  }
  // For != with equal values, (true) == (false) gives False.
  return PyBool_FromLong((mine == theirs) == (op == Py_EQ));
}

// --- Classification -----------------------------------------------------------------------------

using router::Classification;
constexpr Instance<Classification> kClassified;

// tier, confidence and reasons are read-only attributes that read the Classification's fields.
constexpr auto kClassifiedTier =
    declare<>(kClassified, "tier", Access::None, {}, nullptr, &Classification::tier);
constexpr auto kConfidence =
    declare<>(kClassified, "confidence", Access::None, {}, nullptr, &Classification::confidence);
// Every read makes a new list.
constexpr auto kReasons =
    declare<>(kClassified, "reasons", Access::None, {}, nullptr, &Classification::reasons);
constexpr auto kClassifiedRepr =
    declare<>(kClassified, "__repr__", Access::None, {}, nullptr, [](const Classification& c) {
      char number[32];
      // Confidence is rounded to two decimals, so 0.8 shows as "0.80".
      std::snprintf(number, sizeof number, "%.2f", c.confidence);
      std::string out = "Classification(tier=" + std::string(config::tier_variant_name(c.tier)) +
                        ", confidence=" + number + ", reasons=[";
      // Each reason is wrapped in double quotes and separated by ", ", giving for example
      // reasons=["a", "b"].
      for (size_t i = 0; i < c.reasons.size(); ++i)
        out += (i ? ", \"" : "\"") + c.reasons[i] + "\"";
      return out + "])";
    });

}  // namespace

BoxedClass& declared_class(Kind<Classification>) {
  return boxed<Classification>(
      {.name = "zirm_agent._zirm_agent.core.Classification",
       .module = kCore,
       .doc = "One classification result from [`PyRouter::classify_detailed`].",
       .getters = getset_table<kClassifiedTier, kConfidence, kReasons>(),
       .repr = &instance_slot<kClassifiedRepr>});
}

namespace {

// --- Router -------------------------------------------------------------------------------------

constexpr auto kRouterNew =
    declare<>(Constructor<router::Router>{}, "Router", Access::None, {},
              "Tier router. Construct with `Router()` or `Router.with_override(tier)`.",
              [] { return router::Router(); });
// The tier given as the argument is passed to the Router's constructor.
constexpr auto kWithOverride =
    declare<TierArg>(ClassMethod<router::Router>{}, "with_override", Access::None, {"tier"},
                     "Build a router that always returns `tier` (confidence 1.0).",
                     [](Tier t) { return router::Router(t); });
constexpr auto kClassify = declare<Text>(
    Instance<router::Router>{}, "classify", Access::Shared, {"prompt"},
    "Return just the chosen tier for `prompt`.",
    [](const router::Router& r, std::string_view prompt) { return r.classify(prompt); });
constexpr auto kClassifyDetailed = declare<Text>(
    Instance<router::Router>{}, "classify_detailed", Access::Shared, {"prompt"},
    "Return the full classification (tier + confidence + reasons).",
    [](const router::Router& r, std::string_view prompt) { return r.classify_detailed(prompt); });

// --- ModelId ------------------------------------------------------------------------------------

constexpr auto kModelIdNew =
    declare<Text>(Constructor<ModelId>{}, "ModelId", Access::None, {"id"},
                  "Strongly-typed model identifier for audit-trail purposes.",
                  [](std::string_view id) { return ModelId{std::string(id)}; });
// as_str returns the id member and has an empty docstring.
constexpr auto kAsStr =
    declare<>(Instance<ModelId>{}, "as_str", Access::Shared, {}, "", &ModelId::id);

PyObject* model_id_str(PyObject* self) { return new_text(Boxed<ModelId>::of(self).id); }
PyObject* model_id_repr(PyObject* self) {
  return new_text("ModelId('" + Boxed<ModelId>::of(self).id + "')");
}
// Hashes the id text alone, matching the equality test, so equal ids hash equally.
int64_t model_id_hash(const ModelId& m) { return identifiers::model_id_hash(m.id); }

// These predicates feed equal_by for ModelId and SessionId, so equality is the C++ operator== on
// the wrapped values.
bool same_model(const ModelId& a, const ModelId& b) { return a == b; }
bool same_session(const identifiers::SessionId& a, const identifiers::SessionId& b) {
  return a == b;
}

// --- SessionId ----------------------------------------------------------------------------------

constexpr auto kSessionIdNew =
    declare<>(Constructor<identifiers::SessionId>{}, "SessionId", Access::None, {},
              "Opaque session identifier (UUID v4).", []() -> PyObject* {
                // Creating a session id needs random bytes from the operating system; if none are
                // available, an internal fault is raised.
                auto id = identifiers::new_session_id(real_os());
                if (!id.ok()) return raise_internal_fault("no random bytes");
                return to_python(id.value());
              });
constexpr auto kSessionIdParse =
    declare<Text>(ClassMethod<identifiers::SessionId>{}, "parse", Access::None, {"s"},
                  "Parse a session id from its hyphenated string representation.",
                  [](std::string_view s) -> PyObject* {
                    auto id = identifiers::parse_session_id(s);
                    if (!id.ok()) return raise(id.error());
                    return to_python(id.value());
                  });

// str() gives the hyphenated text alone, while repr() wraps it as SessionId('...').
PyObject* session_id_str(PyObject* self) {
  return new_text(identifiers::session_id_text(Boxed<identifiers::SessionId>::of(self)));
}
PyObject* session_id_repr(PyObject* self) {
  return new_text("SessionId('" +
                  identifiers::session_id_text(Boxed<identifiers::SessionId>::of(self)) + "')");
}

// --- BackendConfig ------------------------------------------------------------------------------

constexpr auto kBackendNew = declare<Text, Endpoint, Text, TierSequence>(
    Constructor<config::BackendConfig>{}, "BackendConfig", Access::None,
    {"name", "endpoint", "model", "tiers"}, "One inference backend entry.",
    [](std::string_view name, std::string_view endpoint, std::string_view model,
       std::vector<Tier> tiers) {
      // Every field but these four as in the built-in default backend entry.
      config::BackendConfig b = config::default_backend_entry(std::nullopt);
      // The four constructor arguments replace the matching fields of the default entry.
      b.name = name;
      b.endpoint = endpoint;
      b.model = std::string(model);
      b.tiers = std::move(tiers);
      return b;
    });

// A backend's model shows as the empty str when it is unset or blank.
PyObject* blank_as_empty(const void* text) {
  // A null pointer or a model made only of white space both show as "", so "  " reads back as the
  // empty str.
  const auto* model = static_cast<const std::string*>(text);
  return new_text(model != nullptr && !trim_white_space(*model).empty() ? *model : std::string());
}

// --- ProviderConfig -----------------------------------------------------------------------------

constexpr auto kProviderNew = declare<Text, Text, TierSequence, OptTextList, OptText>(
    Constructor<config::ProviderConfig>{}, "ProviderConfig", Access::None,
    {"name", "command", "tiers", "env_pass", "model"}, "One subprocess provider-plugin entry.",
    [](std::string_view name, std::string_view command, std::vector<Tier> tiers,
       std::vector<std::string> env_pass, std::optional<std::string_view> model) {
      // A model of None leaves p.model at its default.
      config::ProviderConfig p;
      p.name = name;
      p.command = command;
      p.tiers = std::move(tiers);
      p.env_pass = std::move(env_pass);
      // A model of None leaves p.model untouched.
      if (model) p.model = std::string(*model);
      return p;
    });

// --- Config -------------------------------------------------------------------------------------

constexpr auto kConfigNew = declare<>(Constructor<config::Config>{}, "Config", Access::None, {},
                                      "Top-level zirm-agent configuration.", [] {
                                        // Config() builds the built-in configuration from the
                                        // environment; it reads no configuration file.
                                        return config::builtin_config_from_environment(real_os());
                                      });
// Goes through configuration, so the file is read without the interpreter lock and any notices are
// printed even if loading fails.
constexpr auto kLoad =
    declare<Path>(ClassMethod<config::Config>{}, "load", Access::None, {"path"},
                  "Load configuration from an explicit TOML file.", [](std::string path) {
                    return configuration([&](config::Notices& n) {
                      return config::load_config(real_os(), path, n);
                    });
                  });
constexpr auto kResolve = declare<>(
    ClassMethod<config::Config>{}, "resolve", Access::None, {},
    "Resolve configuration via the usual search order:\n`$ZIRM_CONFIG`, `./zirm.toml`, "
    "`~/.zirm/config.toml`,\n`/etc/zirm/config.toml`. Falls back to defaults if none exist.",
    [] {
      // The search order itself is carried out in config::resolve_config.
      return configuration([](config::Notices& n) { return config::resolve_config(real_os(), n); });
    });

// The configuration records' attributes are their field rows; each kind a row shown has its form
// here (a tier list as a list of the shared tiers, an entry list as new instances).
constexpr KindForm<config::Codec> kConfigForms[] = {
    form_of(config::kText), form_of(config::kTextList), form_of(config::kTierList),
    form_of(config::kBackendList), form_of(config::kProviderList)};

}  // namespace

// The class has no constructor, so tiers come only from the shared class attributes and from
// calls. Setting hash to PyObject_HashNotImplemented makes tiers unhashable even though they
// support ==.
BoxedClass& declared_class(Kind<Tier>) {
  return boxed<Tier>(
      {.name = "zirm_agent._zirm_agent.core.Tier",
       .module = kCore,
       .doc = "Tier label routed by [`PyRouter`].\nWraps the core `Tier` enumeration.",
       .methods = method_table<kTierParse>(),
       .repr = &tier_repr,
       .str = &tier_str,
       .to_int = &tier_int,
       .compare = &tier_compare,
       .hash = &PyObject_HashNotImplemented});
}

// The class can be built either by calling Router() or by calling with_override.
BoxedClass& declared_class(Kind<router::Router>) {
  return boxed<router::Router>(
      {.name = "zirm_agent._zirm_agent.core.Router",
       .module = kCore,
       .constructor = constructed_by<kRouterNew>(),
       .methods = method_table<kWithOverride, kClassify, kClassifyDetailed>()});
}

// Equality and hash both depend on the id text alone, so equal ModelIds can be used as the same
// dict key.
BoxedClass& declared_class(Kind<ModelId>) {
  return boxed<ModelId>({.name = "zirm_agent._zirm_agent.core.ModelId",
                         .module = kCore,
                         .constructor = constructed_by<kModelIdNew>(),
                         .methods = method_table<kAsStr>(),
                         .repr = &model_id_repr,
                         .str = &model_id_str,
                         .compare = &equal_by<ModelId, &same_model>,
                         .hash = &hash_by<ModelId, &model_id_hash>});
}

// Equality and hash both use the identifier's value.
BoxedClass& declared_class(Kind<identifiers::SessionId>) {
  return boxed<identifiers::SessionId>(
      {.name = "zirm_agent._zirm_agent.core.SessionId",
       .module = kCore,
       .constructor = constructed_by<kSessionIdNew>(),
       .methods = method_table<kSessionIdParse>(),
       .repr = &session_id_repr,
       .str = &session_id_str,
       .compare = &equal_by<identifiers::SessionId, &same_session>,
       .hash = &hash_by<identifiers::SessionId, &identifiers::session_id_hash>});
}

// The model attribute reads through blank_as_empty, while the other three attributes use the
// standard row forms.
BoxedClass& declared_class(Kind<config::BackendConfig>) {
  return boxed<config::BackendConfig>(
      {.name = "zirm_agent._zirm_agent.core.BackendConfig",
       .module = kCore,
       .constructor = constructed_by<kBackendNew>(),
       .getters = row_getters<config::BackendConfig>(
           config::kBackendConfigFields, kConfigForms,
           {"name", "endpoint", {"model", &blank_as_empty}, "tiers"})});
}

// Exposes name, command, model, env_pass and tiers, each read through its field row.
BoxedClass& declared_class(Kind<config::ProviderConfig>) {
  return boxed<config::ProviderConfig>({.name = "zirm_agent._zirm_agent.core.ProviderConfig",
                                        .module = kCore,
                                        .constructor = constructed_by<kProviderNew>(),
                                        .getters = row_getters<config::ProviderConfig>(
                                            config::kProviderConfigFields, kConfigForms,
                                            {"name", "command", "model", "env_pass", "tiers"})});
}

// The backend and provider lists come back as new instances on each read.
BoxedClass& declared_class(Kind<config::Config>) {
  return boxed<config::Config>(
      {.name = "zirm_agent._zirm_agent.core.Config",
       .module = kCore,
       .constructor = constructed_by<kConfigNew>(),
       .methods = method_table<kLoad, kResolve>(),
       .getters = row_getters<config::Config>(config::kConfigFields, kConfigForms,
                                              {"backends", "providers", "default_tier_order"})});
}

int build_core_module(PyObject* parent) {
  return build_module(parent, "core", [](PyObject* core) {
    // The shared tiers and their class attributes are built before any class is added; if that
    // fails, the module build stops.
    if (tier_type() == nullptr) return -1;
    if (add_classes<Tier, router::Classification, router::Router, ModelId, identifiers::SessionId,
                    config::BackendConfig, config::ProviderConfig, config::Config>(core) < 0)
      return -1;
    return add_module_error(core, ModuleError::Zirm, "ZirmError");
  });
}

}  // namespace zirm::py
