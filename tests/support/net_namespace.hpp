#pragma once

// Runs a test inside the network namespace of tests/support/with-net-namespace.sh, where names of
// the test's own hosts file resolve to public-looking and private addresses on the loopback
// interface. A test starts with
//
//     TALVORIA_IN_NET_NAMESPACE(testing::k_test_hosts);
//
// Outside the namespace the macro runs the same test again, alone, in a fresh namespace made
// for it, reports that run's failures as this test's, and returns; inside, the test goes on.

#include <string>
#include <string_view>

namespace talvoria::testing {

// The names every namespace test may use. "mixed.test" has a public and a private address;
// "pair.test" two public ones, of which tests serve only the second.
inline constexpr std::string_view k_test_hosts =
    "127.0.0.1 localhost\n"
    "::1 localhost\n"
    "192.0.2.10 public.test www.public.test\n"
    "192.0.2.11 other.test\n"
    "198.51.100.10 search.test\n"
    "10.0.0.5 private.test\n"
    "192.0.2.10 mixed.test\n"
    "10.0.0.5 mixed.test\n"
    "192.0.2.12 pair.test\n"
    "192.0.2.11 pair.test\n"
    "2001:db8::10 six.test\n";

// Whether this process runs inside the test network namespace.
bool in_net_namespace();

// Runs the current test again inside a new namespace with `hosts` as /etc/hosts, with the
// environment variables of this process plus `extra_environment` ("NAME=value" lines). Adds a
// failure holding the run's output when it fails.
void rerun_in_net_namespace(std::string_view hosts, std::string_view extra_environment = {});

}  // namespace talvoria::testing

#define TALVORIA_IN_NET_NAMESPACE(hosts)                        \
    do {                                                        \
        if (!::talvoria::testing::in_net_namespace()) {         \
            ::talvoria::testing::rerun_in_net_namespace(hosts); \
            return;                                             \
        }                                                       \
    } while (false)
