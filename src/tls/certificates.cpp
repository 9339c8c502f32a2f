#include "tls/certificates.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/interface_addresses.hpp"
#include "util/os_error.hpp"
#include "util/unique_fd.hpp"

namespace tls {
namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
void bio_free(BIO* b) { BIO_free_all(b); }
void names_free(GENERAL_NAMES* n) { GENERAL_NAMES_free(n); }
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, bio_free>>;
using Names = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, names_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

constexpr auto kDay = std::chrono::hours(24);
constexpr auto kAuthorityLife = kDay * 3650;
// Apple devices refuse TLS server certificates valid for longer than 398 days.
constexpr auto kServerLife = kDay * 397;
constexpr auto kRenewBefore = kDay * 30;

// OpenSSL's queue of errors as one text, emptied.
util::Error openssl_error(const std::string& call) {
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        std::array<char, 256> buf{};
        ERR_error_string_n(code, buf.data(), buf.size());
        if (!text.empty()) text += "; ";
        text += buf.data();
    }
    return util::Error{text.empty() ? "failed" : text, 0, call};
}

Key new_key() { return Key(EVP_EC_gen("P-256")); }

std::string to_pem(const X509* cert) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

std::string to_pem(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

Cert read_cert(const std::string& pem) {
    if (pem.size() > INT_MAX) return nullptr;
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return Cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

Key read_key(const std::string& pem) {
    if (pem.size() > INT_MAX) return nullptr;
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return Key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// A whole small file; nullopt-like empty result with ENOENT when it does not exist.
util::Result<std::string> read_file(const std::filesystem::path& path) {
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return util::Error{util::os_error_text(errno), errno, "open " + path.string()};
    std::string out;
    std::array<char, 4096> buf{};
    for (;;) {
        ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return util::Error{util::os_error_text(errno), errno, "read " + path.string()};
        if (n == 0) break;
        out.append(buf.data(), static_cast<size_t>(n));
        if (out.size() > (1 << 20)) return util::Error{"file too large", 0, "read " + path.string()};
    }
    return out;
}

// Written owner-only beside its final name, then renamed over it, so a reader never sees half.
util::Status write_file(const std::filesystem::path& path, const std::string& text) {
    auto temp = path;
    temp += ".partial";
    ::unlink(temp.c_str());
    util::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return util::Error{util::os_error_text(errno), errno, "create " + temp.string()};
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return util::Error{util::os_error_text(errno), errno, "write " + temp.string()};
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return util::Error{util::os_error_text(errno), errno, "fsync " + temp.string()};
    if (::rename(temp.c_str(), path.c_str()) != 0)
        return util::Error{util::os_error_text(errno), errno, "rename " + temp.string()};
    return util::success();
}

util::Status make_private_dir(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return util::Error{util::os_error_text(errno), errno, "create directory " + dir.string()};
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & 077) != 0) ::chmod(dir.c_str(), st.st_mode & 07700);
    return util::success();
}

bool set_random_serial(X509* cert) {
    Bignum serial(BN_new());
    // 159 bits: positive and within the 20 octets a serial may take.
    if (!serial || BN_rand(serial.get(), 159, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) return false;
    return BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) != nullptr;
}

bool set_validity(X509* cert, std::chrono::system_clock::time_point from, std::chrono::hours life) {
    time_t start = std::chrono::system_clock::to_time_t(from - std::chrono::hours(1));  // clocks drift
    time_t end = std::chrono::system_clock::to_time_t(from + life);
    return X509_time_adj_ex(X509_getm_notBefore(cert), 0, 0, &start) &&
           X509_time_adj_ex(X509_getm_notAfter(cert), 0, 0, &end);
}

bool set_common_name(X509_NAME* name, const std::string& cn) {
    return X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("mosswell-daemon"),
                                      -1, -1, 0) == 1 &&
           X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                                      -1, -1, 0) == 1;
}

// Extensions given in OpenSSL's configuration syntax; only constant texts reach it.
bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    Extension ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// The names built as values, never as configuration text, so no host name can add an entry.
bool add_names(X509* cert, const MachineNames& names) {
    Names list(sk_GENERAL_NAME_new_null());
    if (!list) return false;
    auto push = [&](int type, ASN1_STRING* value) {
        GENERAL_NAME* entry = GENERAL_NAME_new();
        if (!entry) {
            ASN1_STRING_free(value);
            return false;
        }
        GENERAL_NAME_set0_value(entry, type, value);
        if (sk_GENERAL_NAME_push(list.get(), entry) == 0) {
            GENERAL_NAME_free(entry);
            return false;
        }
        return true;
    };
    for (const auto& dns : names.dns) {
        ASN1_IA5STRING* value = ASN1_IA5STRING_new();
        if (!value || ASN1_STRING_set(value, dns.data(), static_cast<int>(dns.size())) != 1 || !push(GEN_DNS, value))
            return false;
    }
    for (const auto& ip : names.ips) {
        ASN1_OCTET_STRING* value = a2i_IPADDRESS(ip.c_str());
        if (!value || !push(GEN_IPADD, value)) return false;
    }
    return X509_add1_ext_i2d(cert, NID_subject_alt_name, list.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

util::Result<Identity> issue(const std::string& cn, EVP_PKEY* key, const Identity* authority, const MachineNames* names,
                             std::chrono::system_clock::time_point now) {
    Cert cert(X509_new());
    if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 || !set_random_serial(cert.get()))
        return openssl_error("make certificate");
    bool is_ca = authority == nullptr;
    if (!set_validity(cert.get(), now, is_ca ? kAuthorityLife : kServerLife) || X509_set_pubkey(cert.get(), key) != 1 ||
        !set_common_name(X509_get_subject_name(cert.get()), cn))
        return openssl_error("make certificate");
    Cert issuer_cert;
    Key issuer_key;
    if (is_ca) {
        if (X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) != 1)
            return openssl_error("make certificate");
    } else {
        issuer_cert = read_cert(authority->cert_pem);
        issuer_key = read_key(authority->key_pem);
        if (!issuer_cert || !issuer_key) return openssl_error("read authority");
        if (X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer_cert.get())) != 1)
            return openssl_error("make certificate");
    }
    X509* issuer = is_ca ? cert.get() : issuer_cert.get();
    bool ok = add_extension(cert.get(), issuer, NID_subject_key_identifier, "hash") &&
              add_extension(cert.get(), issuer, NID_authority_key_identifier, "keyid:always");
    if (is_ca) {
        ok = ok && add_extension(cert.get(), issuer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
             add_extension(cert.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        ok = ok && add_extension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE") &&
             add_extension(cert.get(), issuer, NID_key_usage, "critical,digitalSignature") &&
             add_extension(cert.get(), issuer, NID_ext_key_usage, "serverAuth") && add_names(cert.get(), *names);
    }
    if (!ok) return openssl_error("make certificate extensions");
    if (X509_sign(cert.get(), is_ca ? key : issuer_key.get(), EVP_sha256()) <= 0) return openssl_error("sign certificate");
    Identity out{to_pem(cert.get()), to_pem(key)};
    if (out.cert_pem.empty() || out.key_pem.empty()) return openssl_error("write certificate");
    return out;
}

std::string host_name() {
    std::array<char, 256> buf{};
    if (::gethostname(buf.data(), buf.size() - 1) != 0) return {};
    return buf.data();
}

// Letters, digits, hyphens and dots only: what a DNS name in a certificate may hold.
bool usable_dns_name(const std::string& name) {
    if (name.empty() || name.size() > 253) return false;
    return std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
}

}  // namespace

MachineNames machine_names(const std::string& host, const std::vector<std::string>& addresses) {
    MachineNames out;
    auto add_dns = [&](std::string name) {
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        if (usable_dns_name(name) && std::find(out.dns.begin(), out.dns.end(), name) == out.dns.end())
            out.dns.push_back(std::move(name));
    };
    add_dns("localhost");
    if (!host.empty()) {
        add_dns(host);
        // macOS host names often end in ".local" already; Bonjour answers for the first label.
        std::string first = host.substr(0, host.find('.'));
        add_dns(first);
        add_dns(first + ".local");
    }
    auto add_ip = [&](const std::string& ip) {
        std::array<unsigned char, 16> raw{};
        int family = ip.find(':') == std::string::npos ? AF_INET : AF_INET6;
        if (inet_pton(family, ip.c_str(), raw.data()) != 1) return;
        std::array<char, INET6_ADDRSTRLEN> text{};
        if (!inet_ntop(family, raw.data(), text.data(), text.size())) return;
        std::string canonical = text.data();
        if (std::find(out.ips.begin(), out.ips.end(), canonical) == out.ips.end()) out.ips.push_back(canonical);
    };
    for (const auto& a : addresses) add_ip(a);
    add_ip("127.0.0.1");
    add_ip("::1");
    return out;
}

MachineNames current_machine_names() {
    std::vector<std::string> addresses;
    for (const auto& a : platform::interface_addresses()) addresses.push_back(a.address);
    return machine_names(host_name(), addresses);
}

util::Result<MachineNames> certificate_names(const std::string& cert_pem) {
    Cert cert = read_cert(cert_pem);
    if (!cert) return openssl_error("read certificate");
    MachineNames out;
    Names names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr)));
    if (!names) return out;
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* entry = sk_GENERAL_NAME_value(names.get(), i);
        int type = 0;
        auto* value = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(entry, &type));
        if (!value) continue;
        const unsigned char* data = ASN1_STRING_get0_data(value);
        int length = ASN1_STRING_length(value);
        if (type == GEN_DNS) {
            out.dns.emplace_back(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
        } else if (type == GEN_IPADD && (length == 4 || length == 16)) {
            std::array<char, INET6_ADDRSTRLEN> text{};
            if (inet_ntop(length == 4 ? AF_INET : AF_INET6, data, text.data(), text.size())) out.ips.push_back(text.data());
        }
    }
    return out;
}

util::Result<Identity> load_or_create_authority(const Paths& paths) {
    auto cert = read_file(paths.ca_cert());
    auto key = read_file(paths.ca_key());
    bool missing = (!cert && cert.error().code == ENOENT) || (!key && key.error().code == ENOENT);
    if (!missing) {
        if (!cert) return cert.error();
        if (!key) return key.error();
        Cert parsed = read_cert(*cert);
        if (!parsed) return util::Error{"not a PEM certificate", 0, "read " + paths.ca_cert().string()};
        Key parsed_key = read_key(*key);
        if (!parsed_key) return util::Error{"not a PEM private key", 0, "read " + paths.ca_key().string()};
        if (X509_check_private_key(parsed.get(), parsed_key.get()) != 1) {
            ERR_clear_error();
            return util::Error{"the key does not belong to the certificate", 0, "read " + paths.ca_key().string()};
        }
        return Identity{std::move(*cert), std::move(*key)};
    }
    // One of the two was never written: nobody can have trusted that authority.
    if (auto dir = make_private_dir(paths.dir); !dir) return dir.error();
    Key fresh = new_key();
    if (!fresh) return openssl_error("make P-256 key");
    std::string cn = "mosswell-daemon authority";
    if (auto host = host_name(); !host.empty()) cn += " (" + host + ")";
    auto made = issue(cn, fresh.get(), nullptr, nullptr, std::chrono::system_clock::now());
    if (!made) return made;
    if (auto w = write_file(paths.ca_key(), made->key_pem); !w) return w.error();
    if (auto w = write_file(paths.ca_cert(), made->cert_pem); !w) return w.error();
    return made;
}

util::Result<Identity> load_or_issue_server(const Paths& paths, const Identity& authority, const MachineNames& names,
                                            std::chrono::system_clock::time_point now) {
    auto cert = read_file(paths.server_cert());
    auto key = read_file(paths.server_key());
    if (cert && key) {
        Cert parsed = read_cert(*cert);
        Key parsed_key = read_key(*key);
        Cert ca = read_cert(authority.cert_pem);
        time_t renew_at = std::chrono::system_clock::to_time_t(now + kRenewBefore);
        time_t now_t = std::chrono::system_clock::to_time_t(now);
        bool usable = parsed && parsed_key && ca && X509_check_private_key(parsed.get(), parsed_key.get()) == 1 &&
                      X509_verify(parsed.get(), X509_get0_pubkey(ca.get())) == 1 &&
                      X509_cmp_time(X509_get0_notAfter(parsed.get()), &renew_at) > 0 &&
                      X509_cmp_time(X509_get0_notBefore(parsed.get()), &now_t) < 0;
        ERR_clear_error();
        if (usable) {
            auto held = certificate_names(*cert);
            if (held && *held == names) return Identity{std::move(*cert), std::move(*key)};
        }
    }
    if (auto dir = make_private_dir(paths.dir); !dir) return dir.error();
    Key fresh = new_key();
    if (!fresh) return openssl_error("make P-256 key");
    std::string cn = names.dns.size() > 1 ? names.dns[1] : "localhost";
    auto made = issue(cn, fresh.get(), &authority, &names, now);
    if (!made) return made;
    if (auto w = write_file(paths.server_key(), made->key_pem); !w) return w.error();
    if (auto w = write_file(paths.server_cert(), made->cert_pem); !w) return w.error();
    return made;
}

std::string mobileconfig(const std::string& ca_cert_pem, const std::string& host) {
    // The certificate's base64 body, as PEM carries it.
    std::string body;
    bool inside = false;
    size_t start = 0;
    while (start < ca_cert_pem.size()) {
        size_t end = ca_cert_pem.find('\n', start);
        if (end == std::string::npos) end = ca_cert_pem.size();
        std::string line = ca_cert_pem.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("-----BEGIN", 0) == 0) inside = true;
        else if (line.rfind("-----END", 0) == 0) break;
        else if (inside) body += line + "\n";
        start = end + 1;
    }
    // Stable identifiers from the certificate itself, so that installing the profile again
    // replaces it rather than adding a second one.
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(ca_cert_pem.data()), ca_cert_pem.size(), digest.data());
    auto uuid = [&](int salt) {
        std::array<unsigned char, 16> b{};
        for (size_t i = 0; i < b.size(); ++i) b[i] = digest[(i + static_cast<size_t>(salt) * 16) % digest.size()];
        b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
        b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
        std::string out;
        std::array<char, 3> hex{};
        for (size_t i = 0; i < b.size(); ++i) {
            if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
            std::snprintf(hex.data(), hex.size(), "%02X", b[i]);
            out += hex.data();
        }
        return out;
    };
    std::string escaped;
    for (char c : host) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            default: escaped += c;
        }
    }
    std::string name = escaped.empty() ? "mosswell-daemon" : "mosswell-daemon on " + escaped;
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n"
           "  <key>PayloadContent</key>\n  <array>\n    <dict>\n"
           "      <key>PayloadCertificateFileName</key>\n      <string>mosswell-ca.crt</string>\n"
           "      <key>PayloadContent</key>\n      <data>\n" + body + "      </data>\n"
           "      <key>PayloadDescription</key>\n      <string>Trusts the daemon's own certificate authority</string>\n"
           "      <key>PayloadDisplayName</key>\n      <string>" + name + "</string>\n"
           "      <key>PayloadIdentifier</key>\n      <string>dev.mosswell.daemon.ca." + uuid(1) + "</string>\n"
           "      <key>PayloadType</key>\n      <string>com.apple.security.root</string>\n"
           "      <key>PayloadUUID</key>\n      <string>" + uuid(1) + "</string>\n"
           "      <key>PayloadVersion</key>\n      <integer>1</integer>\n"
           "    </dict>\n  </array>\n"
           "  <key>PayloadDisplayName</key>\n  <string>" + name + "</string>\n"
           "  <key>PayloadIdentifier</key>\n  <string>dev.mosswell.daemon.profile." + uuid(0) + "</string>\n"
           "  <key>PayloadRemovalDisallowed</key>\n  <false/>\n"
           "  <key>PayloadType</key>\n  <string>Configuration</string>\n"
           "  <key>PayloadUUID</key>\n  <string>" + uuid(0) + "</string>\n"
           "  <key>PayloadVersion</key>\n  <integer>1</integer>\n"
           "</dict>\n</plist>\n";
}

}  // namespace tls
