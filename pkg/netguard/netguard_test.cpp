// The address ranges the guard refuses, this machine's own addresses, and
// the resolution of a URL's host before it is reached.
#include "pkg/netguard/netguard.h"

#include <unistd.h>

#include <array>

#include <gtest/gtest.h>

#include "pkg/netguard/testing/address_server.h"

namespace quillnest::netguard {
namespace {

namespace zb = zarvo::base;

TEST(AddressGuardTest, RefusesLocalAndPrivateRangesInEveryFormUnlessAllowed) {
  struct Case {
    const char* address;
    bool local;
  };
  const Case cases[] = {
      // Loopback, link-local, unspecified and "this network".
      {"127.0.0.1", true},
      {"127.8.9.10", true},
      {"169.254.169.254", true},
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"::", true},
      // The private and shared ranges, at their edges.
      {"10.0.0.1", true},
      {"10.255.255.255", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"192.168.1.1", true},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"fc00::1", true},
      {"fd12:3456::1", true},
      {"fec0::1", true},
      // The IPv4-mapped and IPv4-compatible forms of IPv4 ones.
      {"::ffff:127.0.0.1", true},
      {"::ffff:192.168.1.1", true},
      {"::ffff:10.1.2.3", true},
      {"::ffff:100.64.0.1", true},
      {"::ffff:169.254.0.1", true},
      {"::ffff:0.0.0.0", true},
      {"::ffff:7f00:1", true},
      {"::127.0.0.1", true},
      {"::10.0.0.1", true},
      // The NAT64 and 6to4 forms of IPv4 ones.
      {"64:ff9b::a00:1", true},
      {"64:ff9b::7f00:1", true},
      {"2002:c0a8:101::", true},
      {"2002:7f00:1::1", true},
      {"64:ff9b::5db8:d822", false},
      {"2002:5db8:d822::1", false},
      // Just outside them, and public addresses.
      {"172.15.255.255", false},
      {"172.32.0.1", false},
      {"100.63.255.255", false},
      {"100.128.0.1", false},
      {"192.169.0.1", false},
      {"11.0.0.1", false},
      {"93.184.216.34", false},
      {"::ffff:93.184.216.34", false},
      {"2001:db8::1", false},
      {"fbff::1", false},
      {"fe00::1", false},
  };
  const AddressGuard guard;
  for (const Case& c : cases) {
    EXPECT_EQ(IsLocalAddress(c.address), c.local) << c.address;
    // A Status is true on success, so the negation reads as "refused". Check also refuses this
    // machine's own addresses, so the rows marked false hold only where no interface carries one
    // of them.
    EXPECT_EQ(!guard.Check(c.address), c.local) << c.address;
  }
  // What is no address is never reached.
  EXPECT_FALSE(IsLocalAddress("not-an-address"));
  // IsLocalAddress answers false for such text, so its false alone does not mean an address may be
  // reached; Check has to refuse it separately.
  const zb::Status no_address = guard.Check("not-an-address");
  ASSERT_FALSE(no_address);
  EXPECT_EQ(no_address.error().Text(), "refused to reach not-an-address: not an address");
  const AddressGuard allowing({"127.0.0.1"});
  EXPECT_TRUE(allowing.Check("127.0.0.1"));
  // An allowed entry opens that one address and not its range: the rest of 127/8 stays refused.
  EXPECT_FALSE(allowing.Check("127.0.0.2"));
}

TEST(AddressGuardTest, RefusesThisMachinesOwnAddresses) {
  const std::string own = testing::FirstOwnAddress();
  // The helper also returns an empty string when the interface list cannot be read, and that case
  // is skipped as well.
  if (own.empty()) GTEST_SKIP() << "this machine has no non-loopback interface address";
  EXPECT_TRUE(IsOwnAddress(own)) << own;
  // The helper looks at IPv4 interfaces only, so putting the prefix in front yields a valid mapped
  // address.
  EXPECT_TRUE(IsOwnAddress("::ffff:" + own)) << own;
  EXPECT_TRUE(IsOwnAddress("127.0.0.1"));
  EXPECT_FALSE(IsOwnAddress("93.184.216.34"));
  EXPECT_FALSE(IsOwnAddress("not-an-address"));
  const AddressGuard guard;
  zb::Status st = guard.Check(own);
  ASSERT_FALSE(st) << own;
  EXPECT_EQ(st.error().Text(), "refused to reach this machine's own address " + own);
}

TEST(CheckURLTest, ResolvesTheHostAndChecksEveryAddress) {
  const AddressGuard guard({"127.0.0.1"});
  EXPECT_TRUE(CheckURL("http://127.0.0.1:9/x", guard));
  const zb::Status v6 = CheckURL("http://[::1]:9/", guard);
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().Text(), "refused to reach local address ::1");
  const zb::Status mapped = CheckURL("http://[::ffff:10.0.0.1]/", guard);
  ASSERT_FALSE(mapped);
  EXPECT_EQ(mapped.error().Text(), "refused to reach local address ::ffff:10.0.0.1");
  EXPECT_FALSE(CheckURL("not a url", guard));
  // The URL names no port, so Screen fills in 80 from the http scheme.
  zb::Result<Screened> literal = Screen("http://127.0.0.1/", guard);
  ASSERT_TRUE(literal) << literal.error().Text();
  EXPECT_TRUE(literal->literal);
  EXPECT_EQ(literal->port, "80");
  EXPECT_EQ(literal->addresses, std::vector<std::string>{"127.0.0.1"});
}

// A host is judged by every address it resolves to: this machine's own
// name is loopback however it is written, and a name that resolves to
// nothing is no address to reach.
TEST(CheckHostTest, ResolvesTheNameAndRefusesWhatCannotBeResolved) {
  // gethostname need not terminate a name it cuts short. The array starts zeroed and its last byte
  // is withheld from the call, so name.data() ends in a zero either way.
  std::array<char, 256> name{};
  ASSERT_EQ(::gethostname(name.data(), name.size() - 1), 0);
  const AddressGuard guard;
  // The machine's own name must resolve for this loop to pass; a failed lookup gives a "lookup
  // ..." text and the no-address code instead.
  for (const std::string& host : {std::string("localhost"), std::string(name.data()), std::string("::1")}) {
    const zb::Result<std::vector<std::string>> got = CheckHost(host, guard);
    ASSERT_FALSE(got) << host;
    EXPECT_TRUE(got.error().Text().starts_with("refused to reach ")) << host << ": " << got.error().Text();
    EXPECT_NE(got.error().Code(), kCodeNoAddress) << host;
  }
  // The .invalid top-level domain is reserved and never has addresses, so this exercises the
  // lookup failure, which callers can tell from a refusal by its code.
  const zb::Result<std::vector<std::string>> unknown = CheckHost("no-such-host.invalid", guard);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Text().starts_with("lookup no-such-host.invalid: ")) << unknown.error().Text();
  EXPECT_EQ(unknown.error().Code(), kCodeNoAddress);
  const zb::Result<std::vector<std::string>> open = CheckHost("93.184.216.34", guard);
  ASSERT_TRUE(open) << open.error().Text();
  EXPECT_EQ(*open, std::vector<std::string>{"93.184.216.34"});
  EXPECT_TRUE(CheckHost("127.0.0.1", AddressGuard({"127.0.0.1"})));
}

TEST(SameOriginTest, ComparesSchemeHostAndPort) {
  struct Case {
    std::string a, b;
    bool same;
  };
  // Scheme and host compare without regard to case, the path is ignored, and a missing port equals
  // the written default. Two empty texts are equal yet not the same origin, because both sides
  // must parse first.
  const Case cases[] = {
      {"http://h.test/a", "HTTP://H.test:80/b", true},
      {"https://h.test/a", "https://h.test:443", true},
      {"http://h.test:8080/", "http://h.test:8081/", false},
      {"http://h.test/", "https://h.test/", false},
      {"http://[::1]:9/", "http://[::1]:9/x", true},
      {"http://h.test/", "", false},
      {"", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(SameOrigin(c.a, c.b), c.same) << c.a << " " << c.b;
}

}  // namespace
}  // namespace quillnest::netguard
