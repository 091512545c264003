/*
 * Drives the openssl command line to fill a directory with two self-signed CAs and a server and a
 * client certificate, both signed by the first CA, and returns the paths.
 */
#include "tests/harness/test_certificates.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace {

void run(const std::string& command) {
    // The command's own output is discarded, so the exception carries the command line for a rerun
    // by hand.
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
        throw std::runtime_error("failed: " + command);
    }
}

}  // namespace

TestCertificates makeTestCertificates(const std::string& dir, const std::string& serverNames) {
    TestCertificates c;
    c.caFile = dir + "/ca.crt";
    c.serverCert = dir + "/server.crt";
    c.serverKey = dir + "/server.key";
    c.clientCert = dir + "/client.crt";
    c.clientKey = dir + "/client.key";
    c.otherCaFile = dir + "/other-ca.crt";
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    for (const char* ca : {"ca", "other-ca"}) {
        run("openssl req -x509 " + key + " -days 2 -subj /CN=rfid-test-" + ca + " -keyout " + dir +
            "/" + ca + ".key -out " + dir + "/" + ca + ".crt");
    }
    // Each temporary stream closes at the end of its statement, so the extension files are
    // complete before openssl reads them through -extfile below.
    std::ofstream(dir + "/server.ext") << "subjectAltName=" << serverNames << "\n";
    std::ofstream(dir + "/client.ext") << "extendedKeyUsage=clientAuth\n";
    // Needs the CA loop to have run, since signing reads ca.crt and ca.key.
    for (const char* who : {"server", "client"}) {
        const std::string base = dir + "/" + who;
        run("openssl req " + key + " -subj /CN=rfid-test-" + who + " -keyout " + base +
            ".key -out " + base + ".csr");
        run("openssl x509 -req -days 2 -in " + base + ".csr -CA " + c.caFile + " -CAkey " + dir +
            "/ca.key -CAcreateserial -extfile " + base + ".ext -out " + base + ".crt");
    }
    return c;
}
