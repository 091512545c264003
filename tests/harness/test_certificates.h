// Certificates for the tests of TLS links (the broker's, the HTTP receiver's), made with
// openssl in a directory of the test's own.
#pragma once

#include <string>

// A CA, a server certificate for 127.0.0.1 and localhost and a client certificate signed by
// it, and a second CA that signed nothing the server shows.
struct TestCertificates {
    std::string caFile, serverCert, serverKey, clientCert, clientKey, otherCaFile;
};
// Makes them in `dir`, the server's certificate for `serverNames` (subjectAltName entries);
// throws when openssl fails.
TestCertificates makeTestCertificates(
    const std::string& dir, const std::string& serverNames = "IP:127.0.0.1,DNS:localhost");
