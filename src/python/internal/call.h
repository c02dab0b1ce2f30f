// Methods, functions and constructors as declarations. A declaration names the callable, the borrow
// its receiver takes, its parameters with their kinds, its help text and the core call; the kit
// generates the entry the interpreter calls, which runs the calling protocol every entry follows:
//
//   1. collect the arguments (CPython's wording of argument errors);
//   2. check the receiver (instance methods);
//   3. take the borrow (Shared or Exclusive; given back on every way out);
//   4. convert each argument in parameter order (TypeError "argument '{name}': ...");
//   5. parse the structured ones (identifiers, JSON, names) in the declared order (ValueError);
//   6. run the core call under the fault guard;
//   7. convert its result, or raise its error through the one translator for its type.
//
// Everything here runs with the interpreter lock held.
#ifndef ZIRM_PYTHON_INTERNAL_CALL_H_
#define ZIRM_PYTHON_INTERNAL_CALL_H_

#include <array>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "codec/cid.h"
#include "common/prefault.h"
#include "common/result.h"
#include "common/text.h"
#include "json/json.h"
#include "json/record.h"
#include "python/internal/errors.h"
#include "python/internal/kit.h"

namespace zirm::py {

// --- Argument kinds -----------------------------------------------------------------------------
//
// A kind has `Raw`, what conversion gives; `kOptional`, whether the argument may be left out (its
// `convert` then sees nullptr) and `kShown`, the default the signature line shows for it;
// `convert(obj, name, &raw)`, false with the Python error set; `Value`, what the core call takes;
// and `parse(raw)`, giving that value either as it is or as a Result whose error is raised through
// its translator. A kind whose reading depends on the receiver has `parse(raw, receiver)` instead.

template <class R>
struct Unparsed {
  using Raw = R;
  using Value = R;
  static constexpr bool kOptional = false;
  static constexpr const char* kShown = nullptr;
  static R parse(R raw) { return raw; }
};

struct Text : Unparsed<std::string_view> {
  static bool convert(PyObject* o, const char* name, Raw* out) { return to_text(o, name, out); }
};
struct Bytes : Unparsed<std::string_view> {
  static bool convert(PyObject* o, const char* name, Raw* out) { return to_bytes(o, name, out); }
};
struct U64 : Unparsed<uint64_t> {
  static bool convert(PyObject* o, const char* name, Raw* out) { return to_u64(o, name, out); }
};
// An unsigned 64-bit count that may be left out or given as None. Like U64, anything with an
// integer index is accepted, and a negative or too large value raises OverflowError.
struct OptU64 : Unparsed<std::optional<uint64_t>> {
  static constexpr bool kOptional = true;
  static constexpr const char* kShown = "None";
  static bool convert(PyObject* o, const char* name, Raw* out);
};
// A sequence of str (a str itself is refused, as is any element that is not a str), its texts
// copied in iteration order, repeats kept.
struct TextSequence : Unparsed<std::vector<std::string>> {
  static bool convert(PyObject* o, const char* name, Raw* out);
};
// Text that may be left out or given as None.
struct OptText : Unparsed<std::optional<std::string_view>> {
  static constexpr bool kOptional = true;
  static constexpr const char* kShown = "None";
  static bool convert(PyObject* o, const char* name, Raw* out);
};
// Text that may be left out, standing for `kDefault` then; the signature shows `kShownAs`.
template <const char* kDefault, const char* kShownAs>
struct TextOr : Text {
  static constexpr bool kOptional = true;
  static constexpr const char* kShown = kShownAs;
  static bool convert(PyObject* o, const char* name, Raw* out) {
    if (o == nullptr) {
      *out = kDefault;
      return true;
    }
    return to_text(o, name, out);
  }
};

// An unsigned 32-bit count, as to_u32 reads it.
struct U32 : Unparsed<uint32_t> {
  static bool convert(PyObject* o, const char* name, Raw* out) { return to_u32(o, name, out); }
};
// A double, as float() reads its argument.
struct F64 : Unparsed<double> {
  static bool convert(PyObject* o, const char* name, Raw* out) { return to_f64(o, name, out); }
};

// True or False, and the same that may be left out, standing for `kDefault` then.
struct Bool : Unparsed<bool> {
  static bool convert(PyObject* o, const char* name, Raw* out) { return to_bool(o, name, out); }
};
template <bool kDefault>
struct BoolOr : Bool {
  static constexpr bool kOptional = true;
  static constexpr const char* kShown = kDefault ? "True" : "False";
  static bool convert(PyObject* o, const char* name, Raw* out) {
    if (o == nullptr) {
      *out = kDefault;
      return true;
    }
    return to_bool(o, name, out);
  }
};
// Any object, borrowed from the caller's arguments for the call (take a reference to keep it).
struct Any : Unparsed<PyObject*> {
  static bool convert(PyObject* o, const char*, Raw* out) {
    *out = o;
    return true;
  }
};

// A file-system path: a str, or an object whose os.fspath form is a str (a bytes path and every
// other object are refused), as the bytes the interpreter's file-system encoding gives it (so a
// name that is not UTF-8, which Python holds with surrogate escapes, names the same file). A path
// holding a NUL is refused (without_nul) before the core sees it.
struct Path : Unparsed<std::string> {
  static bool convert(PyObject* o, const char* name, Raw* out) {
    return to_fs_path(o, name, out) && without_nul(*out);
  }
};
// The same with its NULs kept, for a core call that refuses such a path with an error of its own
// ("file name contained an unexpected NUL byte").
struct PathKeepingNul : Unparsed<std::string> {
  static bool convert(PyObject* o, const char* name, Raw* out) { return to_fs_path(o, name, out); }
};
// A network endpoint (a URL) given as a str, refused like a path when it holds a NUL.
struct Endpoint : Unparsed<std::string_view> {
  static bool convert(PyObject* o, const char* name, Raw* out) {
    return to_text(o, name, out) && without_nul(*out);
  }
};
// A dict of str to str, its pairs copied in iteration order (so that the call may run without the
// interpreter lock while other threads change the dict).
struct TextPairs : Unparsed<std::vector<std::pair<std::string, std::string>>> {
  static bool convert(PyObject* o, const char* name, Raw* out) {
    return to_text_pairs(o, name, out);
  }
};
// A text kind K that may be left out, standing for `kDefault` then (parsed as K parses any text);
// the signature shows `kShownAs`.
template <class K, const char* kDefault, const char* kShownAs>
struct Defaulted : K {
  static constexpr bool kOptional = true;
  static constexpr const char* kShown = kShownAs;
  static bool convert(PyObject* o, const char* name, typename K::Raw* out) {
    return TextOr<kDefault, kShownAs>::convert(o, name, out);
  }
};

// An identifier text of the structured profile.
struct Id : Text {
  using Value = codec::ContentId;
  static codec::CodecResult<codec::ContentId> parse(std::string_view raw);
};
// One JSON value of any kind, from a text or (validated as UTF-8) from bytes.
struct JsonText : Text {
  using Value = json::Value;
  static json::JResult<json::Value> parse(std::string_view raw) { return json::parse_text(raw); }
};
struct JsonBytes : Bytes {
  using Value = json::Value;
  static json::JResult<json::Value> parse(std::string_view raw) { return json::parse_bytes(raw); }
};
// A JSON array, its elements in order.
struct JsonArray : Text {
  using Value = std::vector<json::Value>;
  static json::JResult<std::vector<json::Value>> parse(std::string_view raw);
};
// A JSON array of identifier texts, repeats kept.
struct IdArray : Text {
  using Value = std::vector<codec::ContentId>;
  static json::JResult<std::vector<codec::ContentId>> parse(std::string_view raw);
};
// A JSON text read whole by `kRead`, one of the JSON readers of a record.
template <class T, json::JResult<T> (*kRead)(json::Reader&)>
struct JsonRead : Text {
  using Value = T;
  static json::JResult<T> parse(std::string_view raw) { return json::read_whole<T>(raw, kRead); }
};
// "unknown variant `{raw}`, expected {names}", with no position.
json::Error unknown_name(std::string_view raw, const std::string_view* names, size_t count);

// One of a fixed list of names, as its position in the list.
template <const std::string_view* kNames, size_t kCount>
struct Name : Text {
  using Value = size_t;
  static json::JResult<size_t> parse(std::string_view raw) {
    for (size_t i = 0; i < kCount; ++i) {
      if (kNames[i] == raw) return i;
    }
    return err(unknown_name(raw, kNames, kCount));
  }
};

// --- Results ------------------------------------------------------------------------------------

// What an instance method's core call gives to return its receiver itself, so that calls on the
// object can be chained.
struct Chained {};

// A result that is bytes, as opposed to a std::string, which is shown as a str.
struct BytesResult {
  std::string bytes;
};
// Bytes that should be text, shown as a str with each invalid UTF-8 sequence replaced by U+FFFD.
struct LossyTextResult {
  std::string bytes;
};
// A getter of a text member (or of an optional one) shown as a LossyTextResult.
template <auto Member>
constexpr auto lossy_of = [](const auto& record) {
  const auto& text = record.*Member;
  if constexpr (requires { text.has_value(); }) {
    return text ? std::optional(LossyTextResult{std::string(*text)}) : std::nullopt;
  } else {
    return LossyTextResult{std::string(text)};
  }
};
// The JSON text one of the JSON writers of a record (`write(value, out)`) makes of `value`.
template <class T>
std::string json_written(void (*write)(const T&, std::string&), const T& value) {
  std::string out;
  write(value, out);
  return out;
}
// A dict built from pairs, in their order; keys and values converted as results are.
template <class K, class V>
struct Dict {
  std::vector<std::pair<K, V>> items;
};
template <class T>
struct IsDict : std::false_type {};
template <class K, class V>
struct IsDict<Dict<K, V>> : std::true_type {};

// The class object of a C++ type the kit boxes into Python objects: the one its class declaration
// (`declared_class`, below) gives, found by the type's tag wherever the class is used.
template <class T>
struct Kind {};
class BoxedClass;
template <class T>
struct ClassOf {
  // Looked up once: every instance method's receiver check asks for it.
  static BoxedClass& klass() {
    static BoxedClass& declared = declared_class(Kind<T>{});
    return declared;
  }
};

template <class T>
struct IsResult : std::false_type {};
template <class T, class E>
struct IsResult<Result<T, E>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Rows shown as a list of dicts, one per row, each keyed by `columns` in column order (a repeated
// name keeps its first position and the later column's value, as setting a key again does). The
// keys are made once and shared by the rows; `cell(row, column)` gives each value, converted as a
// result is.
template <class Key, class Cell>
struct RowDicts {
  std::vector<Key> columns;
  uint64_t row_count;
  Cell cell;
};
template <class T>
struct IsRowDicts : std::false_type {};
template <class Key, class Cell>
struct IsRowDicts<RowDicts<Key, Cell>> : std::true_type {};
template <class T>
struct IsTuple : std::false_type {};
template <class... T>
struct IsTuple<std::tuple<T...>> : std::true_type {};

// A C++ struct shown to Python as a dict, one key per field in field order. Specialise with
// `static constexpr std::tuple kFields{RecordField{"key", &T::member}, ...};` where a field's
// value is had by a member pointer or a function of the struct, and converted as a result is; an
// empty optional leaves its key out.
template <class G>
struct RecordField {
  const char* key;
  G get;
};
template <class G>
RecordField(const char*, G) -> RecordField<G>;
template <class T>
struct Record {};

// A C++ value shown to Python by a conversion of its own (a shared instance, say): specialise with
// `static PyObject* make(const T& value)`.
template <class T>
struct Shown {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
PyObject* to_python(T&& v);

// A text laid out before it is written (a receipt, a re-read page): its size, whether it is ASCII,
// and a writer of exactly that many bytes.
template <class T>
concept LaidOutText = requires(const T& t, char* out) {
  { t.size() } -> std::convertible_to<size_t>;
  { t.ascii() } -> std::convertible_to<bool>;
  t.write(out);
};
// An ASCII text is written straight into the string object, sized for it once: a page or a
// request body runs to megabytes, and a second copy of it would cost as much as writing it.
template <LaidOutText T>
PyObject* laid_out_text(const T& t) {
  if (t.ascii()) {
    PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(t.size()), 127);
    if (text != nullptr) {
      char* data = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(text));
      prefault_for_writing(data, t.size());
      t.write(data);
    }
    return text;
  }
  std::string out(t.size(), '\0');
  t.write(out.data());
  return new_text(out);
}

PyObject* id_list(const std::vector<codec::ContentId>& ids);
// A tuple of `items`, taking their references, also when it fails; a null item means the caller's
// conversion failed, and its error stands.
PyObject* tuple_of(std::initializer_list<PyObject*> items);

// --- Boxed C++ objects --------------------------------------------------------------------------

// The layout of a Python object owning one C++ value: never shared with another Python object,
// dropped with the object. The borrow flag is 0 free, n > 0 shared borrows, -1 one exclusive.
template <class T>
struct Boxed {
  PyObject_HEAD T* value;
  std::atomic<intptr_t> borrow;

  // A new object of `type` owning `v`. When the allocation fails, `v` is dropped first (a
  // session's drop releases its writer lock) and the allocation's error is raised.
  static PyObject* wrap(PyTypeObject* type, T v) {
    auto owned = std::make_unique<T>(std::move(v));
    PyObject* obj = type->tp_alloc(type, 0);
    if (obj == nullptr) return nullptr;
    auto* b = reinterpret_cast<Boxed*>(obj);
    new (&b->borrow) std::atomic<intptr_t>(0);
    b->value = owned.release();
    return obj;
  }
  static void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    auto* b = reinterpret_cast<Boxed*>(self);
    delete b->value;
    b->borrow.~atomic();
    type->tp_free(self);
    Py_DECREF(type);
  }
  static T& of(PyObject* self) { return *reinterpret_cast<Boxed*>(self)->value; }
};

// The constructor of a class: the slot the interpreter calls, and the class docstring it gives
// (the signature line under the class's own name). See constructed_by below.
struct Ctor {
  newfunc fn = nullptr;
  const char* (*doc)(const char* class_name) = nullptr;
};

// A class as one declaration: its name, submodule, docstring, constructor, methods, getters and
// special methods. Everything left out is absent from the class; a class without a constructor
// cannot be instantiated from Python.
struct ClassSpec {
  // The type name; it may be qualified by its module ("pkg.mod.Name"), as the interpreter then
  // shows it in its messages about the class, while the class is added to modules under its last
  // part.
  const char* name;
  // The submodule __module__ names; it also chooses the wording of the argument errors of the
  // class's callables.
  const char* module;
  const char* doc = nullptr;  // the docstring of a class without a constructor
  Ctor constructor = {};
  PyMethodDef* methods = nullptr;  // method_table<...>()
  PyGetSetDef* getters = nullptr;  // getset_table<...>()
  reprfunc repr = nullptr;
  reprfunc str = nullptr;
  unaryfunc to_int = nullptr;
  richcmpfunc compare = nullptr;
  hashfunc hash = nullptr;
};

// A boxed class: its declaration, and a once-only class object built from it. Not subclassable,
// no instance dictionary.
class BoxedClass {
 public:
  BoxedClass(const ClassSpec& spec, int basic_size, destructor dealloc);
  BoxedClass(const BoxedClass&) = delete;
  BoxedClass& operator=(const BoxedClass&) = delete;
  // Borrowed; nullptr with an error set when the class cannot be created.
  PyTypeObject* type();
  // The class's own name, without a module qualification.
  const char* name() const;
  const char* module() const { return module_; }

 private:
  const char* module_;
  std::vector<PyType_Slot> slots_;
  PyType_Spec spec_;
  PyObject* type_ = nullptr;
};

// The class of the C++ type C, declared once (creating the class object on first use). Define
// `BoxedClass& declared_class(Kind<C>)` in namespace zirm::py as `return boxed<C>({...});`.
template <class C>
BoxedClass& boxed(const ClassSpec& spec) {
  static BoxedClass klass(spec, sizeof(Boxed<C>), &Boxed<C>::dealloc);
  return klass;
}

// Adds the class object under its name (creating it on first use).
int add_class(PyObject* module, BoxedClass& klass);
// The same for the classes boxing each of C, in this order; 0, or -1 at the first failure.
template <class... C>
int add_classes(PyObject* module) {
  return ((add_class(module, ClassOf<C>::klass()) == 0) && ...) ? 0 : -1;
}

// Hands each item of the sequence `arg` (the argument `name`) to `each` as the value it boxes; an
// item that is not an instance of the class boxing T is refused by the class's name.
template <class T, class Each>
bool for_each_instance(PyObject* arg, const char* name, Each each) {
  std::vector<PyObject*> items;
  if (!to_sequence(arg, name, &items)) return false;
  BoxedClass& klass = ClassOf<T>::klass();
  PyTypeObject* type = klass.type();
  bool ok = type != nullptr;
  for (PyObject* item : items) {
    if (ok && !PyObject_TypeCheck(item, type)) {
      set_argument_error(name, not_an_instance(item, klass.name()));
      ok = false;
    }
    if (ok) each(Boxed<T>::of(item));
    Py_DECREF(item);
  }
  return ok;
}

// An instance of the class boxing C, its value borrowed from the caller's object for the call.
template <class C>
struct Ref : Unparsed<const C*> {
  static bool convert(PyObject* o, const char* name, const C** out) {
    BoxedClass& klass = ClassOf<C>::klass();
    PyTypeObject* type = klass.type();
    if (type == nullptr) return false;
    if (!PyObject_TypeCheck(o, type)) {
      set_argument_error(name, not_an_instance(o, klass.name()));
      return false;
    }
    *out = &Boxed<C>::of(o);
    return true;
  }
};
// The same, its value copied.
template <class C>
struct Of : Unparsed<C> {
  static bool convert(PyObject* o, const char* name, C* out) {
    const C* held = nullptr;
    if (!Ref<C>::convert(o, name, &held)) return false;
    *out = *held;
    return true;
  }
};
// A sequence (not a str) of instances of the class boxing C, their values copied in order.
template <class C>
struct ListOf : Unparsed<std::vector<C>> {
  static bool convert(PyObject* o, const char* name, std::vector<C>* out) {
    return for_each_instance<C>(o, name, [out](const C& value) { out->push_back(value); });
  }
};

// --- Declarations -------------------------------------------------------------------------------

// A core call made with the interpreter lock released (see GilReleased): for calls that walk,
// read or write files. It must touch no Python object. Its arguments are the converted C++
// values; a Text or Bytes argument is a view into the caller's immutable object, which the caller
// keeps alive for the whole call. Its result is converted once the lock is held again.
template <class F>
struct WithoutGil {
  F fn;
  template <class... A>
  auto operator()(A&&... a) const {
    GilReleased released;
    return fn(std::forward<A>(a)...);
  }
};
template <class F>
constexpr WithoutGil<F> without_gil(F fn) {
  return {fn};
}

enum class Access : uint8_t { None, Shared, Exclusive };

// Who receives the call: an instance method of the class boxing C, a static or class method of
// that class, its constructor, or a function of the submodule `module` names. (A class method's
// class is not handed to the core call: the classes are final.) The submodule, a function's own or
// the one a class's BoxedClass names, chooses the wording of the call's argument errors.
template <class C>
struct Instance {};
template <class C>
struct Static {};
template <class C>
struct ClassMethod {};
template <class C>
struct Constructor {};
struct Function {
  const char* module;
};

template <class Receiver, class F, class... K>
struct Decl {
  using ReceiverType = Receiver;
  static constexpr size_t kCount = sizeof...(K);
  const char* name;
  Access access;
  std::array<const char*, kCount> params;
  const char* help;  // the docstring's description; nullptr for none
  F fn;
  std::array<uint8_t, kCount> parse_order;
  Receiver receiver;
};

namespace detail {
template <size_t N>
constexpr std::array<uint8_t, N> in_order() {
  std::array<uint8_t, N> a{};
  for (size_t i = 0; i < N; ++i) a[i] = static_cast<uint8_t>(i);
  return a;
}
// Whether `order` names each position below N exactly once.
template <size_t N>
constexpr bool is_permutation(const std::array<uint8_t, N>& order) {
  std::array<bool, N> seen{};
  for (uint8_t position : order) {
    if (position >= N || seen[position]) return false;
    seen[position] = true;
  }
  return true;
}
}  // namespace detail

// Declares a callable; `fn` takes the receiver's C++ value (instance methods only) and then the
// parsed arguments, and returns what to_python converts. `parse_order`, when given, lists the
// parameter positions in the order their structured texts are parsed.
template <class... K, class Receiver, class F>
constexpr Decl<Receiver, F, K...> declare(
    Receiver receiver, const char* name, Access access,
    std::array<const char*, sizeof...(K)> params, const char* help, F fn,
    std::array<uint8_t, sizeof...(K)> parse_order = detail::in_order<sizeof...(K)>()) {
  return {name, access, params, help, fn, parse_order, receiver};
}

// The method table entry of a declaration; `fast` and `noargs` are the generated entries below.
template <const auto& D>
PyMethodDef method_def();
// A null-terminated method table of the declarations, in this order, built once. The docstrings
// are the signature line ("name($self, a, b)"), "--", an empty line and the help text.
template <const auto&... D>
PyMethodDef* method_table() {
  static PyMethodDef table[] = {method_def<D>()..., {nullptr, nullptr, 0, nullptr}};
  return table;
}
// Attributes of a boxed class as declarations without parameters (receiver Instance<C>): the
// getter of each, read-only, its docstring the declaration's help; and a null-terminated table
// of them, built once.
template <const auto& D>
PyGetSetDef getter_def();
template <const auto&... D>
PyGetSetDef* getset_table() {
  static PyGetSetDef table[] = {getter_def<D>()..., {nullptr, nullptr, nullptr, nullptr, nullptr}};
  return table;
}
namespace detail {
template <class V>
void append_shown(const V& value, std::string& out) {
  if constexpr (std::is_same_v<V, LossyTextResult>) {
    out += '\'';
    out += value.bytes;
    out += '\'';
  } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    out += '\'';
    out += std::string_view(value);
    out += '\'';
  } else if constexpr (IsVector<V>::value) {
    out += u64_text(value.size());
  } else {
    static_assert(std::is_unsigned_v<V>, "a repr shows texts, counts and lists");
    out += u64_text(value);
  }
}
}  // namespace detail
// A `__repr__` core call that shows the attributes the declarations D read (without parameters,
// in this order) as `Name(attr=value, ...)`: a text between single quotes as it stands (no
// escapes), a count in decimal, a list as its length. The whole is shown as a str with each
// invalid UTF-8 sequence replaced.
template <const auto&... D>
constexpr auto attributes_repr(const char* type) {
  return [type](const auto& value) {
    std::string out = type;
    const char* separator = "(";
    ((out += separator, out += D.name, out += '=',
      detail::append_shown(std::invoke(D.fn, value), out), separator = ", "),
     ...);
    out += ')';
    return LossyTextResult{std::move(out)};
  };
}
// Attributes of a boxed class C from the field rows of its record, whichever engine reads the
// rows: one read-only getter per attribute named, in the order named, with the docstring the
// attribute names (none by default); then the getters of `more` (a getset_table of attributes that
// are no field of the record), in its order. A value shows in the form `forms` gives for its row's
// kind (an unset optional as None), or in the attribute's own form when it names one. Reading a
// row whose kind has no form, or a name no row has, raises SystemError. `rows`, `forms` and `more`
// must stay live for the process (they are constant tables); the getters are built once per class.
//
// A form makes the Python object from the value a row holds, of the type the row's kind reads;
// an attribute's own form is also given an unset optional, as nullptr.
using ShowValue = PyObject* (*)(const void* value);
template <class T>
PyObject* show_as(const void* value) {
  return to_python(*static_cast<const T*>(value));
}
// The form of every value of one kind of an engine: as to_python shows what the kind reads.
template <class Codec>
struct KindForm {
  const Codec* kind;
  ShowValue show;
};
template <class Kind>
constexpr KindForm<std::remove_cvref_t<decltype(Kind::c)>> form_of(const Kind& kind) {
  return {&kind.c, &show_as<typename Kind::Value>};
}
struct RowAttribute {
  constexpr RowAttribute(const char* row_name, ShowValue own_form = nullptr,
                         const char* docstring = nullptr)
      : name(row_name), own(own_form), doc(docstring) {}
  const char* name;
  ShowValue own;
  const char* doc;
};
template <class C, class Rows, class Forms>
PyGetSetDef* row_getters(const Rows& rows, const Forms& forms,
                         std::initializer_list<RowAttribute> attributes,
                         const PyGetSetDef* more = nullptr);
// The forms of the JSON record engine's scalars.
inline constexpr KindForm<json::Codec> kJsonForms[] = {form_of(json::kText), form_of(json::kBool),
                                                       form_of(json::kU32), form_of(json::kU64)};
// A slot that takes only the instance (Py_tp_repr) from such a declaration.
template <const auto& D>
PyObject* instance_slot(PyObject* self);
// The constructor slot of a declaration whose receiver is Constructor<C>, and the class docstring
// it gives: the signature line with the class's name.
template <const auto& D>
PyObject* constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs);
template <const auto& D>
const char* class_doc(const char* class_name);
// The constructor entry of a ClassSpec from such a declaration.
template <const auto& D>
constexpr Ctor constructed_by() {
  return Ctor{&constructor<D>, &class_doc<D>};
}
// Special methods of a boxed class C from plain functions of its value: `==` and `!=` with an
// instance of the same class only (NotImplemented for any other object), and the hash.
template <class C, bool (*Same)(const C&, const C&)>
PyObject* equal_by(PyObject* self, PyObject* other, int op);
template <class C, auto Hash>
Py_hash_t hash_by(PyObject* self) {
  return static_cast<Py_hash_t>(Hash(*reinterpret_cast<Boxed<C>*>(self)->value));
}

// --- Implementation -----------------------------------------------------------------------------

namespace detail {

template <class T>
struct Receiving;
// What the receivers of a boxed class share: the class's name and its submodule.
template <class C>
struct OfClass {
  static const char* owner() { return ClassOf<C>::klass().name(); }
  template <class Tag>
  static const char* module(const Tag&) {
    return ClassOf<C>::klass().module();
  }
};
template <class C>
struct Receiving<Instance<C>> : OfClass<C> {
  static constexpr bool kInstance = true;
  static constexpr const char* kShown = "$self";
};
template <class C>
struct Receiving<Static<C>> : OfClass<C> {
  static constexpr bool kInstance = false;
  static constexpr const char* kShown = nullptr;
};
template <class C>
struct Receiving<ClassMethod<C>> : OfClass<C> {
  static constexpr bool kInstance = false;
  static constexpr const char* kShown = "$cls";
};
template <class C>
struct Receiving<Constructor<C>> : OfClass<C> {
  static constexpr bool kInstance = false;
  static constexpr const char* kShown = nullptr;
};
template <>
struct Receiving<Function> {
  static constexpr bool kInstance = false;
  static constexpr const char* kShown = nullptr;
  static const char* owner() { return nullptr; }
  static const char* module(const Function& f) { return f.module; }
};

template <class... K>
constexpr int required_count() {
  constexpr bool optional[] = {K::kOptional..., false};
  int n = 0;
  while (n < static_cast<int>(sizeof...(K)) && !optional[n]) ++n;
  return n;
}

// Parses one argument; `receiver` is the receiver's value, or a null pointer for a call without
// one.
template <class K, class R>
bool parse_one(typename K::Raw&& raw, std::optional<typename K::Value>& out,
               [[maybe_unused]] R* receiver) {
  auto parsed = [&] {
    if constexpr (requires { K::parse(std::move(raw), *receiver); })
      return K::parse(std::move(raw), *receiver);
    else
      return K::parse(std::move(raw));
  }();
  if constexpr (IsResult<decltype(parsed)>::value) {
    if (!parsed.ok()) {
      raise(parsed.error());
      return false;
    }
    out.emplace(std::move(parsed).value());
  } else {
    out.emplace(std::move(parsed));
  }
  return true;
}

// Steps 4 to 7 for arguments collected into `a`; `call` takes the parsed values.
template <class... K, class R, class Call, size_t... I>
PyObject* convert_parse_call(const std::array<const char*, sizeof...(K)>& names,
                             const std::array<uint8_t, sizeof...(K)>& order, PyObject* const* a,
                             [[maybe_unused]] R* receiver, Call&& call, std::index_sequence<I...>) {
  std::tuple<typename K::Raw...> raw;
  if (!(K::convert(a[I], names[I], &std::get<I>(raw)) && ...)) return nullptr;
  std::tuple<std::optional<typename K::Value>...> values;
  for (uint8_t position : order) {
    if (!((position != I ||
           parse_one<K>(std::move(std::get<I>(raw)), std::get<I>(values), receiver)) &&
          ...)) {
      return nullptr;
    }
  }
  return to_python(call(std::move(*std::get<I>(values))...));
}

// The docstring: the signature line (`$self` first for an instance method, `$cls` for a class
// method, each defaulted parameter shown with its default), "--", an empty line, then the help
// text.
std::string method_doc(const char* name, const char* receiver, const char* const* params,
                       const char* const* shown, size_t count, const char* help);

template <class Receiver, class F, class... K>
std::string doc_of(const Decl<Receiver, F, K...>& d, const char* name) {
  constexpr const char* shown[] = {K::kShown..., nullptr};
  return method_doc(name, Receiving<Receiver>::kShown, d.params.data(), shown, sizeof...(K),
                    d.help);
}

template <class D>
constexpr int flags_of() {
  using Receiver = typename D::ReceiverType;
  if constexpr (Receiving<Receiver>::kInstance)
    return D::kCount == 0 ? METH_NOARGS : METH_FASTCALL | METH_KEYWORDS;
  else if constexpr (std::is_same_v<Receiver, Function>)
    return METH_FASTCALL | METH_KEYWORDS;
  else if constexpr (Receiving<Receiver>::kShown != nullptr)
    return METH_FASTCALL | METH_KEYWORDS | METH_CLASS;
  else
    return METH_FASTCALL | METH_KEYWORDS | METH_STATIC;
}

template <class Receiver, class F, class... K>
Signature signature_of(const Decl<Receiver, F, K...>& d) {
  return Signature{Receiving<Receiver>::owner(), d.name, d.params.data(),
                   static_cast<int>(sizeof...(K)), required_count<K...>()};
}

// Steps 2 to 7 once the arguments are collected: a static method, a constructor or a function.
template <class Receiver, class F, class... K>
PyObject* run(const Decl<Receiver, F, K...>& d, PyObject*, PyObject* const* a) {
  return convert_parse_call<K...>(d.params, d.parse_order, a, static_cast<const void*>(nullptr),
                                  d.fn, std::index_sequence_for<K...>{});
}

// The same for an instance method: the receiver is checked and borrowed first.
template <class C, class F, class... K>
PyObject* run(const Decl<Instance<C>, F, K...>& d, PyObject* self, PyObject* const* a) {
  BoxedClass& klass = ClassOf<C>::klass();
  PyTypeObject* type = klass.type();
  if (type == nullptr) return raise_internal_fault("a class could not be created");
  if (!check_receiver(self, type, klass.name())) return nullptr;
  auto* box = reinterpret_cast<Boxed<C>*>(self);
  std::optional<Borrow> borrow;
  if (d.access != Access::None) {
    borrow.emplace(box->borrow,
                   d.access == Access::Shared ? Borrow::Mode::Shared : Borrow::Mode::Exclusive);
    if (!borrow->ok()) return nullptr;
  }
  C& value = *box->value;
  return convert_parse_call<K...>(
      d.params, d.parse_order, a, &value,
      [&](auto&&... v) {
        // By value: a member's result is a copy, which conversion may consume.
        if constexpr (std::is_same_v<decltype(std::invoke(d.fn, value,
                                                          std::forward<decltype(v)>(v)...)),
                                     Chained>) {
          std::invoke(d.fn, value, std::forward<decltype(v)>(v)...);
          return Py_NewRef(self);
        } else {
          return std::invoke(d.fn, value, std::forward<decltype(v)>(v)...);
        }
      },
      std::index_sequence_for<K...>{});
}

// The wording of argument errors of the declaration's submodule, looked up once.
template <const auto& D>
NoneWording wording_of() {
  static_assert(is_permutation(D.parse_order), "a parse order names each parameter exactly once");
  using Receiver = typename std::remove_cvref_t<decltype(D)>::ReceiverType;
  static const NoneWording wording = none_wording_of(Receiving<Receiver>::module(D.receiver));
  return wording;
}

template <const auto& D>
PyObject* fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    ArgumentWording wording(wording_of<D>());
    PyObject* a[std::remove_cvref_t<decltype(D)>::kCount + 1] = {};
    if (!collect(signature_of(D), args, nargs, kwnames, a)) return nullptr;
    return run(D, self, a);
  });
}

template <const auto& D>
PyObject* noargs(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* { return run(D, self, nullptr); });
}

}  // namespace detail

template <const auto& D>
PyMethodDef method_def() {
  using Declared = std::remove_cvref_t<decltype(D)>;
  constexpr int flags = detail::flags_of<Declared>();
  // The interpreter keeps pointing at the docstring for the life of the process.
  static const std::string doc = detail::doc_of(D, D.name);
  PyCFunction entry;
  if constexpr (flags == METH_NOARGS)
    entry = &detail::noargs<D>;
  else
    entry = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::fast<D>));
  return PyMethodDef{D.name, entry, flags, doc.c_str()};
}

template <const auto& D>
PyObject* instance_slot(PyObject* self) {
  return detail::noargs<D>(self, nullptr);
}

namespace detail {
template <const auto& D>
PyObject* getter(PyObject* self, void*) {
  return noargs<D>(self, nullptr);
}

template <class Row>
struct RowGetter {
  const char* name;
  const Row* row;  // nullptr: no row has the name
  ShowValue show;  // nullptr: no form for the row's kind
  bool shows_unset;
  const char* doc;
};
PyObject* no_row_form(const char* name);
template <class C, class Row>
PyObject* row_getter(PyObject* self, void* closure) {
  const RowGetter<Row>& g = *static_cast<const RowGetter<Row>*>(closure);
  return guarded([&]() -> PyObject* {
    if (g.row == nullptr || g.show == nullptr) return no_row_form(g.name);
    const void* value = g.row->get(&Boxed<C>::of(self));
    if (value == nullptr && !g.shows_unset) Py_RETURN_NONE;
    return g.show(value);
  });
}
}  // namespace detail

template <class C, class Rows, class Forms>
PyGetSetDef* row_getters(const Rows& rows, const Forms& forms,
                         std::initializer_list<RowAttribute> attributes, const PyGetSetDef* more) {
  using Row = std::remove_cvref_t<decltype(*std::begin(rows))>;
  struct Table {
    std::vector<detail::RowGetter<Row>> getters;
    std::vector<PyGetSetDef> defs;
  };
  static Table table = [&] {
    Table t;
    for (const RowAttribute& a : attributes) {
      detail::RowGetter<Row> g{a.name, nullptr, a.own, a.own != nullptr, a.doc};
      for (const Row& row : rows) {
        if (row.name == a.name) g.row = &row;
      }
      for (const auto& form : forms) {
        if (g.show == nullptr && g.row != nullptr && form.kind == g.row->kind) g.show = form.show;
      }
      t.getters.push_back(g);
    }
    // Each getter's closure is its entry, which stays where it is from here on.
    for (detail::RowGetter<Row>& g : t.getters) {
      t.defs.push_back({g.name, &detail::row_getter<C, Row>, nullptr, g.doc, &g});
    }
    for (const PyGetSetDef* d = more; d != nullptr && d->name != nullptr; ++d) t.defs.push_back(*d);
    t.defs.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    return t;
  }();
  return table.defs.data();
}

template <const auto& D>
PyGetSetDef getter_def() {
  static_assert(std::remove_cvref_t<decltype(D)>::kCount == 0, "a getter takes no parameters");
  return PyGetSetDef{D.name, &detail::getter<D>, nullptr, D.help, nullptr};
}

template <const auto& D>
const char* class_doc(const char* class_name) {
  static const std::string doc = detail::doc_of(D, class_name);
  return doc.c_str();
}

template <const auto& D>
PyObject* constructor(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    ArgumentWording wording(detail::wording_of<D>());
    PyObject* a[std::remove_cvref_t<decltype(D)>::kCount + 1] = {};
    if (!collect_tuple(detail::signature_of(D), args, kwargs, a)) return nullptr;
    return detail::run(D, nullptr, a);
  });
}

template <class C, bool (*Same)(const C&, const C&)>
PyObject* equal_by(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  PyTypeObject* type = ClassOf<C>::klass().type();
  if (type == nullptr) return nullptr;
  if (!PyObject_TypeCheck(other, type)) Py_RETURN_NOTIMPLEMENTED;
  return PyBool_FromLong(Same(Boxed<C>::of(self), Boxed<C>::of(other)) == (op == Py_EQ));
}

namespace detail {
// Sets the field's key of `dict` to the field's value of `record`; on failure drops the dict
// (leaving it null, with the error set) and returns false.
template <class T, class G>
bool put_field(PyObject*& dict, const RecordField<G>& field, const T& record) {
  if (dict == nullptr) return false;
  const auto& value = std::invoke(field.get, record);
  if constexpr (IsOptional<std::remove_cvref_t<decltype(value)>>::value) {
    if (!value) return true;
  }
  PyObject* item = to_python(value);
  const bool ok = item != nullptr && PyDict_SetItemString(dict, field.key, item) == 0;
  Py_XDECREF(item);
  if (!ok) Py_CLEAR(dict);
  return ok;
}
}  // namespace detail

template <class T>
PyObject* to_python(T&& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (IsResult<U>::value) {
    if (!v.ok()) return raise(v.error());
    return to_python(std::forward<T>(v).value());
  } else if constexpr (std::is_same_v<U, PyObject*>) {
    return v;
  } else if constexpr (std::is_same_v<U, Unit>) {
    Py_RETURN_NONE;
  } else if constexpr (std::is_same_v<U, bool>) {
    return PyBool_FromLong(v);
  } else if constexpr (std::is_floating_point_v<U>) {
    return PyFloat_FromDouble(v);
  } else if constexpr (std::is_unsigned_v<U>) {
    return PyLong_FromUnsignedLongLong(v);
  } else if constexpr (std::is_integral_v<U>) {
    return PyLong_FromLongLong(v);
  } else if constexpr (std::is_same_v<U, codec::ContentId>) {
    return new_text(codec::cid_text(v));
  } else if constexpr (std::is_same_v<U, std::vector<codec::ContentId>>) {
    return id_list(v);
  } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
    return new_text(v);
  } else if constexpr (LaidOutText<U>) {
    return laid_out_text(v);
  } else if constexpr (std::is_same_v<U, BytesResult>) {
    return new_bytes(v.bytes);
  } else if constexpr (std::is_same_v<U, LossyTextResult>) {
    return PyUnicode_DecodeUTF8(v.bytes.data(), static_cast<Py_ssize_t>(v.bytes.size()), "replace");
  } else if constexpr (IsDict<U>::value) {
    PyObject* dict = PyDict_New();
    for (auto& [key, value] : v.items) {
      if (dict == nullptr) break;
      PyObject* k = to_python(std::move(key));
      PyObject* item = k != nullptr ? to_python(std::move(value)) : nullptr;
      if (item == nullptr || PyDict_SetItem(dict, k, item) < 0) Py_CLEAR(dict);
      Py_XDECREF(k);
      Py_XDECREF(item);
    }
    return dict;
  } else if constexpr (IsOptional<U>::value) {
    if (!v) Py_RETURN_NONE;
    return to_python(std::move(*v));
  } else if constexpr (IsTuple<U>::value) {
    return std::apply([](const auto&... item) { return tuple_of({to_python(item)...}); }, v);
  } else if constexpr (IsRowDicts<U>::value) {
    // Each row starts as a copy of one dict holding every key (with None): copying it takes one
    // allocation of the right size, where inserting the keys one by one into a new dict would
    // grow it, and its values are then replaced in place.
    std::vector<PyObject*> keys;
    for (const auto& column : v.columns) keys.push_back(to_python(column));
    PyObject* rows = PyList_New(static_cast<Py_ssize_t>(v.row_count));
    PyObject* shape = PyDict_New();
    if (shape == nullptr) Py_CLEAR(rows);
    for (PyObject* key : keys) {
      if (rows != nullptr && (key == nullptr || PyDict_SetItem(shape, key, Py_None) < 0))
        Py_CLEAR(rows);
    }
    for (uint64_t i = 0; rows != nullptr && i < v.row_count; ++i) {
      PyObject* row = PyDict_Copy(shape);
      for (size_t c = 0; row != nullptr && c < keys.size(); ++c) {
        PyObject* value = to_python(v.cell(i, c));
        if (value == nullptr || PyDict_SetItem(row, keys[c], value) < 0) Py_CLEAR(row);
        Py_XDECREF(value);
      }
      if (row == nullptr)
        Py_CLEAR(rows);
      else
        PyList_SET_ITEM(rows, static_cast<Py_ssize_t>(i), row);
    }
    Py_XDECREF(shape);
    for (PyObject* key : keys) Py_XDECREF(key);
    return rows;
  } else if constexpr (requires { Record<U>::kFields; }) {
    PyObject* dict = PyDict_New();
    std::apply([&](const auto&... f) { (detail::put_field(dict, f, v) && ...); },
               Record<U>::kFields);
    return dict;
  } else if constexpr (requires(const U& u) { Shown<U>::make(u); }) {
    return Shown<U>::make(v);
  } else if constexpr (IsVector<U>::value) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(v.size()));
    if (list == nullptr) return nullptr;
    for (size_t i = 0; i < v.size(); ++i) {
      PyObject* item = to_python(std::move(v[i]));
      if (item == nullptr) {
        Py_DECREF(list);
        return nullptr;
      }
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
  } else {
    PyTypeObject* type = ClassOf<U>::klass().type();
    if (type == nullptr) return raise_internal_fault("a class could not be created");
    return Boxed<U>::wrap(type, std::move(v));
  }
}

}  // namespace zirm::py

#endif  // ZIRM_PYTHON_INTERNAL_CALL_H_
