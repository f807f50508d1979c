/* Adds a DER certificate to the current user's trusted roots (CurrentUser\Root), as
 * "certutil -user -addstore Root" does, so that a test server's certificate is trusted by the
 * program's https client, which takes its roots from the Windows store. Built and run by
 * scripts/windows-e2e.sh under wine only.
 *
 *   import_root_cert.exe CERT.der
 */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>
#include <wincrypt.h>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: import_root_cert CERT.der\n");
    return 2;
  }
  FILE* f = _wfopen(argv[1], L"rb");
  if (f == NULL) {
    fprintf(stderr, "import_root_cert: cannot open the certificate file\n");
    return 1;
  }
  static BYTE der[65536];
  size_t n = fread(der, 1, sizeof der, f);
  fclose(f);
  if (n == 0 || n == sizeof der) {
    fprintf(stderr, "import_root_cert: the certificate file is empty or too large\n");
    return 1;
  }
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (store == NULL) {
    fprintf(stderr, "import_root_cert: CertOpenStore failed (%lu)\n", GetLastError());
    return 1;
  }
  BOOL ok = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der, (DWORD)n,
                                             CERT_STORE_ADD_REPLACE_EXISTING, NULL);
  DWORD e = GetLastError();
  CertCloseStore(store, 0);
  if (!ok) {
    fprintf(stderr, "import_root_cert: CertAddEncodedCertificateToStore failed (%lu)\n", e);
    return 1;
  }
  return 0;
}
