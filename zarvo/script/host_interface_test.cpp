/*
 * Checks the name mapping, deep equality and the whole path from a script call through a proxy to
 * a host method. The last test uses a real Runtime: it registers host methods for Counter, binds
 * an object, loads a module, calls its exports, adds an instance and reloads. Its steps build on
 * each other, so their order matters.
 */
#include "zarvo/script/host_interface.h"

#include <gtest/gtest.h>

#include "zarvo/script/runtime.h"

namespace zarvo::script::host_interface_test {
namespace {

using schema::Any;

struct Counter {
  std::string Name;
  std::int32_t Base = 0;
};
// The namespace and type name given here show up in error texts as "scripttest.Counter".
ZARVO_RECORD(Counter, "scripttest", ZARVO_FIELD(Name, "Name", ""), ZARVO_FIELD(Base, "Base", ""));

TEST(HostInterfaceTest, Names) {
  EXPECT_EQ(HostInterfaceProxyClassName("wendrel", "ActorRef"), "__host_iface__wendrel__ActorRef");
  EXPECT_EQ(HostInterfaceProxyClassName("app/tools", "Store"), "__host_iface__app__tools__Store");
  EXPECT_EQ(HostInterfaceProxyClassName("a\\b", "S"), "__host_iface__a__b__S");
  // Empty parts vanish: "a__b" splits into "a", "" and "b" and gives "AB", and "_x" loses its
  // leading underscore.
  const std::pair<std::string, std::string> methods[] = {
      {"invoke_stream", "InvokeStream"},
      {"recv", "Recv"},
      {"to_JSON_text", "ToJSONText"},
      {"a__b", "AB"},
      {"_x", "X"},
      {"", ""},
  };
  for (const auto& [script, host] : methods) EXPECT_EQ(ExportedMethodName(script), host) << script;
}

TEST(HostInterfaceTest, DeepEquality) {
  EXPECT_TRUE(HostValuesEqual(Any(Counter{"a", 1}), Any(Counter{"a", 1})));
  EXPECT_FALSE(HostValuesEqual(Any(Counter{"a", 1}), Any(Counter{"a", 2})));
  EXPECT_FALSE(HostValuesEqual(Any(Counter{"a", 1}), Any(std::string("a"))));
  // The two vectors hold separate elements, so this passes only if the contents of the nested Any
  // values are compared.
  EXPECT_TRUE(
      HostValuesEqual(Any(std::vector<Any>{Any(std::int32_t{1})}), Any(std::vector<Any>{Any(std::int32_t{1})})));
  EXPECT_TRUE(HostValuesEqual(Any(), Any()));
}

schema::InterfaceDesc CounterInterface() {
  schema::InterfaceDesc d;
  d.name = "Counter";
  for (const char* m : {"add", "label", "fail", "close"}) {
    schema::MethodDesc md;
    md.name = m;
    d.methods.push_back(md);
  }
  // Index 0 is "add", the one method with a parameter. "close" is declared too but gets no host
  // function below.
  d.methods[0].parameters.resize(1);
  d.methods[0].parameters[0].name = "n";
  d.methods[0].parameters[0].type.kind = "int";
  return d;
}

// The second answer is looked at first, since a refused call never reached a script result. That
// keeps "refused: " apart from "error: ", the prefix for failures inside the script.
std::string Show(const std::pair<Result, std::optional<base::Error>>& r) {
  if (r.second) return "refused: " + r.second->Text();
  if (r.first.error) return "error: " + r.first.error->Text();
  if (const auto* s = r.first.value.Get<std::string>()) return *s;
  // The host function returns a 32-bit integer, but the script's result arrives as schema::Int.
  if (const auto* i = r.first.value.Get<schema::Int>()) return std::to_string(std::int64_t(*i));
  return r.first.value.IsNil() ? "void" : std::string(r.first.value.TypeName());
}

TEST(HostInterfaceTest, ScriptsCallHostObjectsThroughProxies) {
  // Methods are registered per host type for the whole process, not for one runtime.
  RegisterHostMethod<Counter>("Add", [](Counter c, std::int32_t n) { return c.Base + n; });
  RegisterHostMethod<Counter>("Label", [](Counter c) { return "counter " + c.Name; });
  RegisterHostMethod<Counter>("Fail", [](Counter) -> base::Status { return base::Fail("jammed"); });

  auto rt = Runtime::NewRuntime();
  EXPECT_EQ(rt->BindInterfaceObject("app", "Counter", Any(), CounterInterface()).error().Text(),
            "interface target cannot be nil");
  ASSERT_TRUE(rt->BindInterfaceObject("app", "Counter", Any(Counter{"a", 10}), CounterInterface()).has_value());
  EXPECT_EQ(rt->RegisterHostInterfaceInstance("app", "Missing", Any(Counter{})).error().Text(),
            "interface app.Missing has not been registered");
  auto loaded = rt->LoadSource("m",
                               "import { Counter } from \"app\"\n"
                               "export fun add(n: int): int { return Counter.add(n) }\n"
                               "export fun label(): string { return Counter.label() }\n"
                               "export fun fail(): string { Counter.fail()\n return \"after\" }\n"
                               "export fun close(): string { Counter.close()\n return \"after\" }\n");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  // The bound counter has Base 10, so 10 + 5 gives 15.
  EXPECT_EQ(Show(rt->Call("add", {Any(std::int32_t{5})})), "15");
  EXPECT_EQ(Show(rt->Call("label", {})), "counter a");
  EXPECT_EQ(Show(rt->Call("fail", {})),
            "error: callable \"fail\": host interface method fail on scripttest.Counter failed: jammed");
  // Loading succeeds although "close" has no host function, because the proxy class is made from
  // the description. The failure appears when the method is called.
  std::string closed = Show(rt->Call("close", {}));
  EXPECT_NE(closed.find("host interface method \"close\" not found on"), std::string::npos) << closed;

  // A further instance gets its own proxy; the binding designates it, and
  // the same contents again add no proxy.
  ASSERT_TRUE(rt->RegisterHostInterfaceInstance("app", "Counter", Any(Counter{"b", 20})).has_value());
  // The contents equal those of the instance just registered, so the ledger finds its live proxy
  // and reuses it.
  ASSERT_TRUE(rt->RegisterHostInterfaceInstance("app", "Counter", Any(Counter{"b", 20})).has_value());
  EXPECT_EQ(Show(rt->Call("add", {Any(std::int32_t{5})})), "15");  // the script's value is still the first

  // After a reset and a new load, every bound object has a proxy again.
  ASSERT_TRUE(rt->Reload("m",
                         "import { Counter } from \"app\"\n"
                         "export fun label(): string { return Counter.label() }\n")
                  .has_value());
  // The second counter is still in the ledger, yet the import yields the object that was bound as
  // the value.
  EXPECT_EQ(Show(rt->Call("label", {})), "counter a");
}

}  // namespace
}  // namespace zarvo::script::host_interface_test
