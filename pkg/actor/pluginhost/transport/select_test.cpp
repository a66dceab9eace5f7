// Tests of the transport selection rule.
#include "pkg/actor/pluginhost/transport/select.h"

#include <gtest/gtest.h>

namespace quillnest::pluginhost::transport {
namespace {

namespace zb = zarvo::base;

// Records which opener was asked.
class NamedOpener final : public ArtifactOpener {
 public:
  explicit NamedOpener(std::string name) : name_(std::move(name)) {}
  // Ignores its arguments and hands its own name back in http_addr, so a test can tell from the
  // result alone which opener served the call.
  zb::Result<OpenedArtifact> Open(const domain::PluginAbi&, const std::string&, const std::string&, const std::string&,
                                  const std::set<std::string>&, std::string_view) override {
    ++opens;
    OpenedArtifact out;
    out.http_addr = name_;
    return out;
  }
  // Counts calls, which shows what a result cannot: that a refused open reached neither opener. A
  // plain int is enough, as the tests open from a single thread.
  int opens = 0;

 private:
  std::string name_;
};

// Runs the pure rule over a table, without any opener or real file: the paths are only parsed as
// text, so none of them has to exist.
TEST(TransportSelectTest, ChoosesByTrustIsolationAndFileKind) {
  struct Case {
    std::string trust;
    std::string isolation;
    std::string path;
    std::string want;  // a transport, or the error text
  };
  // The refusal rows pin the whole message, quoting included: the backslashes of the Windows-style
  // path come out doubled. Both build.so rows check that a directory's extension is not taken for
  // the file's, and the row with an empty trust class checks that an unknown class falls under the
  // third-party rule.
  const std::vector<Case> cases = {
      {"first_party", "inprocess", "notes.DLL", "inprocess"},
      {"first_party", "inprocess", "/apps/notes/.vadaduvaz/build/notes.so", "inprocess"},
      {"first_party", "inprocess", "notes.dylib", "inprocess"},
      {"third_party", "inprocess", "notes.exe", "subprocess"},
      {"third_party", "subprocess", "notes.exe", "subprocess"},
      {"third_party", "subprocess", "notes.dll",
       R"(pluginhost: third-party plugin "notes" requires the subprocess transport (crash isolation) but artifact "notes.dll" is a shared library)"},
      {"third_party", "inprocess", "notes.so",
       R"(pluginhost: third-party plugin "notes" requires the subprocess transport (crash isolation) but artifact "notes.so" is a shared library)"},
      {"first_party", "subprocess", "notes.so",
       R"(pluginhost: plugin "notes" declares subprocess isolation but artifact "notes.so" is a shared library)"},
      {"first_party", "subprocess", "notes", "subprocess"},
      {"first_party", "inprocess", "notes",
       R"(pluginhost: plugin "notes" declares in-process isolation but artifact "notes" is not a shared library)"},
      {"first_party", "inprocess", "notes.so.1",
       R"(pluginhost: plugin "notes" declares in-process isolation but artifact "notes.so.1" is not a shared library)"},
      {"first_party", "inprocess", R"(C:\apps\build.so\notes)",
       R"(pluginhost: plugin "notes" declares in-process isolation but artifact "C:\\apps\\build.so\\notes" is not a shared library)"},
      {"first_party", "inprocess", "/apps/build.so/notes",
       R"(pluginhost: plugin "notes" declares in-process isolation but artifact "/apps/build.so/notes" is not a shared library)"},
      {"", "inprocess", "notes.so",
       R"(pluginhost: third-party plugin "notes" requires the subprocess transport (crash isolation) but artifact "notes.so" is a shared library)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trust + " " + c.isolation + " " + c.path);
    domain::PluginAbi abi;
    abi.Name = "notes";
    abi.TrustClass = c.trust;
    abi.Isolation = c.isolation;
    zb::Result<std::string_view> got = SelectTransport(c.path, abi);
    // Folds both outcomes into one string, so a row that expects a transport but is refused fails
    // showing the refusal text, and the reverse.
    EXPECT_EQ(got ? std::string(*got) : got.error().Text(), c.want);
  }
}

TEST(TransportSelectTest, OpensThroughTheChosenTransportOnly) {
  auto in = std::make_shared<NamedOpener>("in");
  auto sub = std::make_shared<NamedOpener>("sub");
  // The test keeps its own references to both openers, so that their counters can be read after
  // the opens.
  TransportOpener opener(in, sub);
  domain::PluginAbi abi;
  abi.Name = "notes";
  abi.TrustClass = "first_party";
  abi.Isolation = "inprocess";
  zb::Result<OpenedArtifact> a = opener.Open(abi, "notes.so", "", "notes", {}, "");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->http_addr, "in");
  // Isolation stays "inprocess" from here on, so the next open reaches the subprocess opener
  // through the trust class alone.
  abi.TrustClass = "third_party";
  zb::Result<OpenedArtifact> b = opener.Open(abi, "notes", "", "notes", {}, "");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->http_addr, "sub");
  // A third-party shared library is refused during selection, before an opener is picked.
  EXPECT_FALSE(opener.Open(abi, "notes.so", "", "notes", {}, ""));
  // Three opens were tried and two served, one by each opener; a count of 2 on either side would
  // mean that the refused open had got through.
  EXPECT_EQ(in->opens, 1);
  EXPECT_EQ(sub->opens, 1);
}

}  // namespace
}  // namespace quillnest::pluginhost::transport
