/*
 * Starts a throwaway LDAP server for a test and stops it again. The constructor writes
 * certificates, schema, root DSE, data and slapd.conf into its TempFolder, loads the data with
 * slapadd, then starts slapd on two freshly picked loopback ports, trying up to three times.
 * running() tells a test whether that worked. Run forks and execs each program: it blocks for
 * slapadd and leaves slapd running with its pid kept in pid_. stop() ends the server, first with
 * SIGTERM and then by force, and the TempFolder member removes the files after the destructor body
 * has run.
 */
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../support/HangGuard.h"
#include "TempFolder.h"
#include "TestPki.h"
#include "Utilities/Base64.h"

// environ is passed to execve so that each child inherits this process's current environment,
// including anything a test set with ScopedEnv.
extern char** environ;

// A private slapd on 127.0.0.1 for the LDAP tests: its own slapd.conf, a small
// schema for the directory attributes the agent reads, a root DSE file and a
// database loaded with slapadd, all in a temporary folder. Plain LDAP and
// LDAPS listen on free ports; the server's certificate is issued by a CA made
// for this run (caFile()). Stopped and removed by the destructor.
class TestDirectory {
public:
    // Base of every entry: slapd.conf names it as the database suffix, and the first entry of
    // data.ldif creates it.
    static constexpr const char* kSuffix = "DC=alpha,DC=test";
    // Binds as the rootdn with the rootpw from slapd.conf; the database holds no entry for this
    // DN.
    static constexpr const char* kAdminDn = "CN=admin,DC=alpha,DC=test";
    static constexpr const char* kAdminPassword = "S3cret-Pw!";
    // Used as the server certificate's common name. Being an IPv4 literal, it also becomes an IP
    // subject alternative name, so clients must connect to this address for name checks to pass.
    static constexpr const char* kServerName = "127.0.0.1";
    // An account whose searches the server cuts after one entry.
    static constexpr const char* kLimitedDn = "CN=limited,DC=alpha,DC=test";
    // Stored as userPassword on the limited entry, whose searches the limits line in slapd.conf
    // caps at size 1.
    static constexpr const char* kLimitedPassword = "Limited-Pw1";

    // extraLdif is appended to the database (entries below kSuffix); the root
    // entry names defaultNamingContext as the domain's naming context.
    explicit TestDirectory(const std::string& extraLdif = "",
                           const std::string& defaultNamingContext = kSuffix) {
        // writeFiles has already reported its failure. pid_ stays -1, so running() is false.
        if (!writeFiles(extraLdif, defaultNamingContext)) return;
        // slapadd loads data.ldif into the mdb directory offline, before any slapd runs. Unless it
        // exits 0, nothing is started.
        if (Run({"/usr/sbin/slapadd", "-q", "-f", folder_ / "slapd.conf", "-l", folder_ / "data.ldif"}) !=
            0) {
            ADD_FAILURE() << "slapadd failed: " << ReadFileBytes(folder_ / "slapd.out");
            return;
        }
        // A port picked free can be taken before slapd binds it: try again.
        for (int attempt = 0; attempt < 3 && pid_ <= 0; ++attempt) start();
        // After three failed attempts the test sees slapd's collected output; every attempt
        // appends to the same slapd.out.
        if (pid_ <= 0) ADD_FAILURE() << "slapd did not start: " << ReadFileBytes(folder_ / "slapd.out");
    }
    // stop does nothing when no server runs, so an object whose construction failed still destroys
    // without side effects.
    ~TestDirectory() { stop(); }
    TestDirectory(const TestDirectory&) = delete;
    TestDirectory& operator=(const TestDirectory&) = delete;

    // LDIF of a person below kSuffix with the given networkAddress values.
    static std::string PersonEntry(const std::string& cn, const std::vector<std::string>& addresses) {
        // cn is both the RDN and the cn and sn values. sn is required by person, which testPerson
        // extends.
        std::string ldif = "dn: CN=" + cn + "," + kSuffix + "\nobjectClass: testPerson\ncn: " + cn + "\nsn: " + cn + "\n";
        // networkAddress is an octet string, so each value is written base64-encoded after '::'.
        // This keeps arbitrary bytes, such as NULs or newlines, intact in LDIF.
        for (const std::string& value : addresses)
            ldif += "networkAddress:: " +
                    Utilities::Base64::Encode(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()) + "\n";
        // The blank line ends the entry, so several entries can be concatenated into extraLdif.
        return ldif + "\n";
    }

    // LDIF of the domain's crossRef in the configuration partition: dnsRoot
    // alpha.test and, unless null, this NetBIOS name.
    static std::string CrossRefEntry(const char* cn, const char* netbios) {
        // Placed under CN=Partitions,CN=Configuration, which data.ldif creates and the root DSE's
        // configurationNamingContext points at.
        std::string ldif = std::string("dn: CN=") + cn + ",CN=Partitions,CN=Configuration," + kSuffix +
                           "\nobjectClass: crossRef\ncn: " + cn + "\nobjectCategory: crossRef\ndnsRoot: alpha.test\n";
        // Passing null leaves the optional nETBIOSName out, giving a domain without one.
        if (netbios != nullptr) ldif += std::string("nETBIOSName: ") + netbios + "\n";
        return ldif + "\n";
    }

    // pid_ is set only once both listeners accept connections, so true means the server is ready
    // for clients.
    bool running() const { return pid_ > 0; }
    std::uint32_t port() const { return port_; }
    std::uint32_t sslPort() const { return sslPort_; }
    // Also named in slapd.conf as TLSCACertificateFile; clients verify LDAPS connections against
    // it.
    std::string caFile() const { return folder_ / "ca.pem"; }
    std::string folder() const { return folder_.path(); }

    // A loopback port that was free a moment ago.
    static std::uint32_t FreePort() {
        // Binding to port 0 lets the kernel choose a port, and getsockname reads the choice back.
        // The socket is closed before returning, so another process may take the port before slapd
        // binds it.
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        std::uint32_t port = 0;
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
        close(fd);
        return port;
    }

private:
    // Runs a program; with `started` it is left running and its pid stored.
    // The child ends with this process even when a test crashes, so no
    // directory server outlives its test.
    static int Run(const std::vector<std::string>& args, pid_t* started = nullptr,
                   const std::string& out = "") {
        // argv borrows the buffers of args. They stay valid in the child, which holds its own copy
        // of this memory until execve replaces it.
        std::vector<char*> argv;
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        // Taken before fork so the child can tell whether its parent died before the death signal
        // was armed.
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid < 0) return -1;
        if (pid == 0) {
            // Only async-signal-safe calls between fork and exec.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // If the parent exited between fork and prctl, the child has been reparented and would
            // never receive SIGKILL, so it quits instead of running unsupervised.
            if (getppid() != parent) _exit(127);
            // Output is appended, so repeated starts accumulate in one log. Without out, the child
            // keeps the test's own stdout and stderr.
            if (!out.empty()) {
                const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
                if (fd >= 0) {
                    dup2(fd, 1);
                    dup2(fd, 2);
                }
            }
            // argv[0] must be an absolute path, because execve does no PATH lookup.
            execve(argv[0], argv.data(), environ);
            // 127 signals that exec failed, as the shell does for a command it cannot run.
            _exit(127);
        }
        // In started mode the caller must reap the child. The 0 means only that fork succeeded,
        // not that the program started.
        if (started != nullptr) {
            *started = pid;
            return 0;
        }
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) return -1;
        // A program killed by a signal yields -1, the same as a failed waitpid, so callers treat
        // both as failure. For example, slapadd exiting with 1 returns 1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    static bool Accepts(std::uint32_t port) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(fd);
        return ok;
    }

    // New ports are picked on every attempt, so a retry after a port was taken uses a fresh pair.
    void start() {
        port_ = FreePort();
        sslPort_ = FreePort();
        // Both URLs go into one -h argument, separated by a space, which is how slapd takes
        // several listeners.
        const std::string urls = "ldap://127.0.0.1:" + std::to_string(port_) +
                                 "/ ldaps://127.0.0.1:" + std::to_string(sslPort_) + "/";
        pid_t pid = -1;
        // -d keeps slapd in the foreground, so that its pid is the one we stop.
        if (Run({"/usr/sbin/slapd", "-d", "0", "-f", folder_ / "slapd.conf", "-h", urls}, &pid,
                folder_ / "slapd.out") != 0)
            return;
        // Bounded by the hang guard: a loaded machine starts slapd slowly.
        const auto giveUp = TestSupport::GuardDeadline();
        while (std::chrono::steady_clock::now() < giveUp) {
            int status = 0;
            // slapd has exited, for example because a port was taken. This waitpid also reaps it,
            // and pid_ stays -1 so the constructor can retry.
            if (waitpid(pid, &status, WNOHANG) == pid) return;
            // Ready only once both the LDAP and the LDAPS listener accept connections.
            if (Accepts(port_) && Accepts(sslPort_)) {
                pid_ = pid;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Timed out with slapd still alive: the pid is recorded so stop can terminate and reap it,
        // which leaves pid_ at -1 for a retry.
        pid_ = pid;
        stop();
    }

    // Sends SIGTERM and polls for exit every 20 ms. After 250 rounds it escalates to SIGKILL and a
    // blocking wait, so the child is reaped and pid_ ends at -1 on every path past the first
    // check.
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        for (int round = 0; round < 250; ++round) {  // at most 5 s, then kill
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    // Writes every file that slapadd and slapd read into folder_. Only the certificate writes are
    // checked, and false stops the constructor before slapadd.
    bool writeFiles(const std::string& extraLdif, const std::string& defaultNamingContext) {
        TestPki::Key caKey(EVP_EC_gen("P-256"));
        TestPki::Key serverKey(EVP_EC_gen("P-256"));
        // The CA is self-signed (null issuer) with serial 1. The server certificate, serial 2, is
        // signed by it for kServerName.
        TestPki::Cert ca = TestPki::MakeCert(caKey.get(), "Quillmark Directory Test CA", nullptr, nullptr, 1);
        TestPki::Cert server = TestPki::MakeCert(serverKey.get(), kServerName, ca.get(), caKey.get(), 2);
        if (!TestPki::WriteCertPem(caFile(), ca.get()) ||
            !TestPki::WriteCertPem(folder_ / "server.pem", server.get()) ||
            !TestPki::WriteKeyPem(folder_ / "server.key", serverKey.get())) {
            ADD_FAILURE() << "cannot write the test certificates";
            return false;
        }
        // Private OIDs from the experimental arc; only what the look-ups read.
        WriteFileBytes(folder_ / "directory.schema", R"(
attributetype ( 1.3.6.1.4.1.4203.666.11.901.1 NAME 'configurationNamingContext'
  EQUALITY distinguishedNameMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 )
attributetype ( 1.3.6.1.4.1.4203.666.11.901.2 NAME 'defaultNamingContext'
  EQUALITY distinguishedNameMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 )
attributetype ( 1.3.6.1.4.1.4203.666.11.901.3 NAME 'nETBIOSName'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.4203.666.11.901.4 NAME 'dnsRoot'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.4203.666.11.901.5 NAME 'objectCategory'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.4203.666.11.901.6 NAME 'testBlob'
  EQUALITY octetStringMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 )
objectclass ( 1.3.6.1.4.1.4203.666.11.902.1 NAME 'crossRef' SUP top STRUCTURAL
  MUST cn MAY ( nETBIOSName $ dnsRoot $ objectCategory ) )
attributetype ( 1.3.6.1.4.1.4203.666.11.901.7 NAME 'networkAddress'
  EQUALITY octetStringMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 )
objectclass ( 1.3.6.1.4.1.4203.666.11.902.2 NAME 'testObject' SUP top STRUCTURAL
  MUST cn MAY ( description $ testBlob ) )
objectclass ( 1.3.6.1.4.1.4203.666.11.902.3 NAME 'testPerson' SUP person STRUCTURAL
  MAY networkAddress )
)");
        // slapd serves this file for searches of the empty DN. configurationNamingContext is
        // fixed, while defaultNamingContext comes from the constructor so a test can point it
        // elsewhere.
        WriteFileBytes(folder_ / "rootdse.ldif",
                       std::string("dn:\nconfigurationNamingContext: CN=Configuration,") + kSuffix +
                           "\ndefaultNamingContext: " + defaultNamingContext + "\n");
        // Entries are listed parents first: the suffix, Configuration, Partitions, then the
        // limited account. extraLdif comes last, so its entries can sit below any of these.
        WriteFileBytes(folder_ / "data.ldif",
                       std::string("dn: ") + kSuffix +
                           "\nobjectClass: organization\nobjectClass: dcObject\no: alpha\ndc: "
                           "alpha\n\ndn: CN=Configuration," +
                           kSuffix +
                           "\nobjectClass: organizationalRole\ncn: Configuration\n\n"
                           "dn: CN=Partitions,CN=Configuration," +
                           kSuffix + "\nobjectClass: organizationalRole\ncn: Partitions\n\n" + "dn: " +
                           kLimitedDn + "\nobjectClass: person\ncn: limited\nsn: limited\nuserPassword: " +
                           kLimitedPassword + "\n\n" + extraLdif);
        // The mdb database directory must exist before slapadd writes to it.
        std::filesystem::create_directories(folder_ / "db");
        const std::string dir = folder_.path();
        // Every path is built from this run's folder, so parallel runs do not share pid, args or
        // database files. core.schema comes from the system install, and maxsize 16777216 bytes
        // (16 MiB) bounds the mdb map.
        WriteFileBytes(folder_ / "slapd.conf",
                       "include /etc/ldap/schema/core.schema\n"
                       "include " +
                           dir +
                           "/directory.schema\n"
                           "modulepath /usr/lib/ldap\n"
                           "moduleload back_mdb\n"
                           "pidfile " +
                           dir +
                           "/slapd.pid\n"
                           "argsfile " +
                           dir +
                           "/slapd.args\n"
                           "rootDSE " +
                           dir +
                           "/rootdse.ldif\n"
                           "TLSCACertificateFile " +
                           caFile() +
                           "\n"
                           "TLSCertificateFile " +
                           dir +
                           "/server.pem\n"
                           "TLSCertificateKeyFile " +
                           dir +
                           "/server.key\n"
                           "database mdb\n"
                           "suffix \"" +
                           kSuffix +
                           "\"\n"
                           "rootdn \"" +
                           kAdminDn +
                           "\"\n"
                           "rootpw " +
                           kAdminPassword +
                           "\n"
                           "directory " +
                           dir +
                           "/db\n"
                           "maxsize 16777216\n"
                           "limits dn.exact=\"" +
                           kLimitedDn + "\" size=1\n");
        return true;
    }

    // Constructed before the constructor body writes into it, and removed only after
    // ~TestDirectory has stopped slapd.
    TempFolder folder_;
    // -1 while no server runs. It is set by start only once both ports accept, or briefly before a
    // timed-out start stops the server.
    pid_t pid_ = -1;
    std::uint32_t port_ = 0;
    std::uint32_t sslPort_ = 0;
};
