#pragma once
// The daemon's own certificate authority and the server certificate it signs for this machine, so
// that a phone on the local network gets a secure context (service worker, push, no token in the
// clear) once it trusts the authority. Both keys are ECDSA P-256 and kept owner-only in the data
// folder; the server certificate is issued again whenever the machine's names or addresses differ
// from those it holds, or it nears its end.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace tls {

// A certificate and its private key, both PEM.
struct Identity {
    std::string cert_pem;
    std::string key_pem;
};

// What a client may call this machine: DNS names and numeric IP addresses (without brackets).
struct MachineNames {
    std::vector<std::string> dns;
    std::vector<std::string> ips;
    bool operator==(const MachineNames&) const = default;
};

// The names in a fixed order without repeats, so that two readings of the same machine compare
// equal: "localhost", the host name and "<host>.local", then each interface address and loopback.
MachineNames machine_names(const std::string& host_name, const std::vector<std::string>& addresses);

// The same for this machine, now (gethostname and the platform's interface list).
MachineNames current_machine_names();

// Where the files live inside the data folder.
struct Paths {
    std::filesystem::path dir;  // <data>/tls
    std::filesystem::path ca_cert() const { return dir / "ca.crt"; }
    std::filesystem::path ca_key() const { return dir / "ca.key"; }
    std::filesystem::path server_cert() const { return dir / "server.crt"; }
    std::filesystem::path server_key() const { return dir / "server.key"; }
    static Paths in(const std::filesystem::path& data_dir) { return Paths{data_dir / "tls"}; }
};

// Loads the authority, or makes one (ten years) when there is none. A key or certificate that
// cannot be read as one is an error naming the file: it is never overwritten, since a phone may
// already trust it.
util::Result<Identity> load_or_create_authority(const Paths& paths);

// Loads the server certificate when it was signed by `authority`, names exactly `names` and is
// valid for at least another 30 days at `now`; otherwise issues a new one (397 days, the most any
// Apple device accepts) and stores it.
util::Result<Identity> load_or_issue_server(const Paths& paths, const Identity& authority, const MachineNames& names,
                                            std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The names a certificate holds in its subjectAltName, in the certificate's order.
util::Result<MachineNames> certificate_names(const std::string& cert_pem);

// An iOS configuration profile (a property list) that installs `ca_cert_pem` as a root.
std::string mobileconfig(const std::string& ca_cert_pem, const std::string& host_name);

}  // namespace tls
