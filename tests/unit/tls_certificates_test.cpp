// The daemon's certificate authority and server certificate, checked with the openssl program.
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/daemon.hpp"
#include "tls/certificates.hpp"

namespace {

using support::TempDir;
using namespace std::chrono_literals;

tls::MachineNames sample_names() { return tls::machine_names("garden", {"192.168.1.20", "fe80::1", "10.0.0.7"}); }

unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

support::CommandResult verify(const tls::Paths& paths, const std::vector<std::string>& extra) {
    std::vector<std::string> argv{"openssl", "verify", "-CAfile", paths.ca_cert().string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(paths.server_cert().string());
    return support::run(argv);
}

TEST(MachineNames, OrderedCanonicalAndWithoutRepeats) {
    struct Case {
        std::string host;
        std::vector<std::string> addresses;
        std::vector<std::string> dns;
        std::vector<std::string> ips;
    };
    const std::vector<Case> cases{
        {"garden", {"192.168.1.20"}, {"localhost", "garden", "garden.local"}, {"192.168.1.20", "127.0.0.1", "::1"}},
        {"Garden.local", {}, {"localhost", "garden.local", "garden"}, {"127.0.0.1", "::1"}},
        {"", {"127.0.0.1", "0:0:0:0:0:0:0:1", "2001:DB8::5"}, {"localhost"}, {"127.0.0.1", "::1", "2001:db8::5"}},
        // A name that could not stand in a certificate is left out; so is an address that is none.
        {"bad name,DNS:evil", {"not-an-ip", "10.0.0.1"}, {"localhost"}, {"10.0.0.1", "127.0.0.1", "::1"}},
    };
    for (const auto& c : cases) {
        auto names = tls::machine_names(c.host, c.addresses);
        EXPECT_EQ(names.dns, c.dns) << c.host;
        EXPECT_EQ(names.ips, c.ips) << c.host;
    }
}

TEST(Certificates, AuthoritySignsAServerCertificateForEveryName) {
    TempDir dir;
    auto paths = tls::Paths::in(dir.path());
    auto ca = tls::load_or_create_authority(paths);
    ASSERT_TRUE(ca) << ca.error().describe();
    auto names = sample_names();
    auto server = tls::load_or_issue_server(paths, *ca, names);
    ASSERT_TRUE(server) << server.error().describe();

    for (const auto& file : {paths.ca_key(), paths.ca_cert(), paths.server_key(), paths.server_cert()})
        EXPECT_EQ(mode_of(file), 0600u) << file;
    EXPECT_EQ(mode_of(paths.dir), 0700u);

    auto held = tls::certificate_names(server->cert_pem);
    ASSERT_TRUE(held);
    EXPECT_EQ(*held, names);
    for (const auto& dns : names.dns) {
        auto r = verify(paths, {"-purpose", "sslserver", "-verify_hostname", dns});
        EXPECT_EQ(r.status, 0) << dns << ": " << r.output;
    }
    for (const auto& ip : names.ips) {
        auto r = verify(paths, {"-purpose", "sslserver", "-verify_ip", ip});
        EXPECT_EQ(r.status, 0) << ip << ": " << r.output;
    }
    auto wrong = verify(paths, {"-verify_hostname", "elsewhere.example"});
    EXPECT_NE(wrong.status, 0);

    auto key_type = support::run({"openssl", "pkey", "-in", paths.ca_key().string(), "-noout", "-text"});
    EXPECT_NE(key_type.output.find("P-256"), std::string::npos) << key_type.output;
    auto ca_text = support::run({"openssl", "x509", "-in", paths.ca_cert().string(), "-noout", "-text"});
    EXPECT_NE(ca_text.output.find("CA:TRUE"), std::string::npos) << ca_text.output;
}

TEST(Certificates, KeptWhileValidAndIssuedAgainWhenNamesChangeOrTheEndNears) {
    TempDir dir;
    auto paths = tls::Paths::in(dir.path());
    auto ca = tls::load_or_create_authority(paths);
    ASSERT_TRUE(ca);
    auto now = std::chrono::system_clock::now();
    auto first = tls::load_or_issue_server(paths, *ca, sample_names(), now);
    ASSERT_TRUE(first);

    auto again = tls::load_or_issue_server(paths, *ca, sample_names(), now + 24h);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->cert_pem, first->cert_pem);
    auto ca_again = tls::load_or_create_authority(paths);
    ASSERT_TRUE(ca_again);
    EXPECT_EQ(ca_again->cert_pem, ca->cert_pem);

    auto moved = tls::machine_names("garden", {"192.168.1.77"});
    auto reissued = tls::load_or_issue_server(paths, *ca, moved, now);
    ASSERT_TRUE(reissued);
    EXPECT_NE(reissued->cert_pem, first->cert_pem);
    EXPECT_EQ(support::read_file(paths.server_cert()), reissued->cert_pem);
    EXPECT_EQ(verify(paths, {"-verify_ip", "192.168.1.77"}).status, 0);
    EXPECT_NE(verify(paths, {"-verify_ip", "192.168.1.20"}).status, 0);

    auto late = tls::load_or_issue_server(paths, *ca, moved, now + std::chrono::hours(24 * 380));
    ASSERT_TRUE(late);
    EXPECT_NE(late->cert_pem, reissued->cert_pem);

    // Signed by another authority (the data folder's was replaced): issued again by this one.
    TempDir other;
    auto other_ca = tls::load_or_create_authority(tls::Paths::in(other.path()));
    ASSERT_TRUE(other_ca);
    auto resigned = tls::load_or_issue_server(paths, *other_ca, moved, now);
    ASSERT_TRUE(resigned);
    EXPECT_NE(resigned->cert_pem, late->cert_pem);
}

TEST(Certificates, AnUnreadableAuthorityIsNamedAndLeftAlone) {
    struct Case {
        const char* what;
        bool break_cert;
        std::string content;
    };
    const std::vector<Case> cases{
        {"garbage certificate", true, "not a certificate\n"},
        {"garbage key", false, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto paths = tls::Paths::in(dir.path());
        ASSERT_TRUE(tls::load_or_create_authority(paths));
        auto broken = c.break_cert ? paths.ca_cert() : paths.ca_key();
        support::write_file(broken, c.content);
        auto r = tls::load_or_create_authority(paths);
        ASSERT_FALSE(r) << c.what;
        EXPECT_NE(r.error().describe().find(broken.string()), std::string::npos) << r.error().describe();
        EXPECT_EQ(support::read_file(broken), c.content) << c.what;
    }
    // A key that belongs to another authority.
    TempDir dir, other;
    auto paths = tls::Paths::in(dir.path());
    ASSERT_TRUE(tls::load_or_create_authority(paths));
    auto other_ca = tls::load_or_create_authority(tls::Paths::in(other.path()));
    ASSERT_TRUE(other_ca);
    support::write_file(paths.ca_key(), other_ca->key_pem);
    EXPECT_FALSE(tls::load_or_create_authority(paths));
}

TEST(Certificates, ProfileCarriesTheAuthority) {
    TempDir dir;
    auto paths = tls::Paths::in(dir.path());
    auto ca = tls::load_or_create_authority(paths);
    ASSERT_TRUE(ca);
    auto profile = dir.path() / "ca.mobileconfig";
    support::write_file(profile, tls::mobileconfig(ca->cert_pem, "garden & <co>"));
    auto der = dir.path() / "ca.der";
    ASSERT_EQ(support::run({"openssl", "x509", "-in", paths.ca_cert().string(), "-outform", "der", "-out", der.string()})
                  .status,
              0);
    auto r = support::run({"python3", "-c",
                           "import plistlib,sys\n"
                           "p=plistlib.load(open(sys.argv[1],'rb'))\n"
                           "inner=p['PayloadContent'][0]\n"
                           "assert p['PayloadType']=='Configuration'\n"
                           "assert inner['PayloadType']=='com.apple.security.root'\n"
                           "assert inner['PayloadContent']==open(sys.argv[2],'rb').read()\n"
                           "assert p['PayloadDisplayName']=='mosswell-daemon on garden & <co>'\n",
                           profile.string(), der.string()});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(tls::mobileconfig(ca->cert_pem, "garden"), tls::mobileconfig(ca->cert_pem, "garden"));
}

}  // namespace
