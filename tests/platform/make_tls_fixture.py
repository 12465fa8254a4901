#!/usr/bin/env python3
"""Writes TlsFixtureWin32.h: the certificates, revocation lists and store
file of the Windows certificate tests, with fixed dates so that the tests
give their own time. Run again only to change the fixture:
    python3 tests/platform/make_tls_fixture.py > tests/platform/TlsFixtureWin32.h
"""
import datetime

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.hazmat.primitives.serialization import pkcs12
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

UTC = datetime.timezone.utc


def day(y, m=1, d=1):
    return datetime.datetime(y, m, d, tzinfo=UTC)


def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Corp"),
                      x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def cert(subject, key, issuer, issuer_key, serial, ca=False, pathlen=None, eku=ExtendedKeyUsageOID.CLIENT_AUTH,
         dns=None, start=day(2020), end=day(2040)):
    b = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer).public_key(key.public_key())
         .serial_number(serial).not_valid_before(start).not_valid_after(end))
    b = b.add_extension(x509.BasicConstraints(ca=ca, path_length=pathlen), critical=True)
    b = b.add_extension(x509.KeyUsage(digital_signature=not ca, content_commitment=False, key_encipherment=False,
                                      data_encipherment=False, key_agreement=False, key_cert_sign=ca, crl_sign=ca,
                                      encipher_only=False, decipher_only=False), critical=True)
    if eku is not None and not ca:
        b = b.add_extension(x509.ExtendedKeyUsage([eku]), critical=False)
    if dns:
        b = b.add_extension(x509.SubjectAlternativeName([x509.DNSName(n) for n in dns]), critical=False)
    return b.sign(issuer_key, hashes.SHA256())


def crl(issuer, key, revoked, start, end):
    b = x509.CertificateRevocationListBuilder().issuer_name(issuer).last_update(start).next_update(end)
    for serial in revoked:
        b = b.add_revoked_certificate(x509.RevokedCertificateBuilder().serial_number(serial)
                                      .revocation_date(start).build())
    return b.sign(key, hashes.SHA256())


def pem(obj):
    return obj.public_bytes(serialization.Encoding.PEM).decode()


def ec_key():
    return ec.generate_private_key(ec.SECP256R1())


ca_key, other_key, inter_key, leaf_key = ec_key(), ec_key(), ec_key(), ec_key()
ca = cert(name("Site CA"), ca_key, name("Site CA"), ca_key, 1, ca=True)
other = cert(name("Other CA"), other_key, name("Other CA"), other_key, 2, ca=True)
inter = cert(name("Site Issuing CA"), inter_key, name("Site CA"), ca_key, 3, ca=True, pathlen=0)
dc01 = ["dc01.corp.example"]
good = cert(name("dc01.corp.example"), leaf_key, name("Site CA"), ca_key, 11, dns=dc01)
fixtures = {
    "kCa": pem(ca),
    "kOtherCa": pem(other),
    "kIntermediate": pem(inter),
    "kGood": pem(good),
    "kViaIntermediate": pem(cert(name("dc02.corp.example"), leaf_key, name("Site Issuing CA"), inter_key, 12,
                                 dns=["dc02.corp.example"])),
    "kOtherCaLeaf": pem(cert(name("dc01.corp.example"), leaf_key, name("Other CA"), other_key, 13, dns=dc01)),
    "kRevoked": pem(cert(name("dc01.corp.example"), leaf_key, name("Site CA"), ca_key, 14, dns=dc01)),
    "kServerOnly": pem(cert(name("dc01.corp.example"), leaf_key, name("Site CA"), ca_key, 15, dns=dc01,
                            eku=ExtendedKeyUsageOID.SERVER_AUTH)),
    # Signed with the key of kGood, which is no CA.
    "kSignedByLeaf": pem(cert(name("pc99.corp.example"), ec_key(), name("dc01.corp.example"), leaf_key, 16,
                              dns=["pc99.corp.example"])),
    "kSelfSigned": pem(cert(name("dc01.corp.example"), leaf_key, name("dc01.corp.example"), leaf_key, 17, dns=dc01)),
    "kLate": pem(cert(name("dc01.corp.example"), leaf_key, name("Site CA"), ca_key, 18, dns=dc01, start=day(2035))),
    "kExpired": pem(cert(name("dc01.corp.example"), leaf_key, name("Site CA"), ca_key, 19, dns=dc01,
                         end=day(2021))),
    "kZeroInName": pem(cert(name("dc01.corp.example\0.evil"), leaf_key, name("Site CA"), ca_key, 20,
                            dns=["dc01.corp.example\0.evil", "pc01.corp.example"])),
    # Current from December 2029 to June 2030; kRevoked is on it.
    "kCrl": pem(crl(name("Site CA"), ca_key, [14], day(2029, 12), day(2030, 6))),
    # The site CA's name, another key.
    "kForgedCrl": pem(crl(name("Site CA"), other_key, [], day(2029, 12), day(2030, 6))),
    "kOtherCaCrl": pem(crl(name("Other CA"), other_key, [], day(2029, 12), day(2030, 6))),
}
# The controller's certificate with its key, as a store file (RSA, the
# kind every version of the system's store imports), and the same
# certificate's twin without a key.
server_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
server = cert(name("controller"), server_key, name("Site CA"), ca_key, 30, eku=ExtendedKeyUsageOID.SERVER_AUTH,
              dns=["localhost"])
fixtures["kServerNoKey"] = pem(cert(name("controller without key"), rsa.generate_private_key(65537, 2048),
                                    name("Site CA"), ca_key, 31, eku=ExtendedKeyUsageOID.SERVER_AUTH))
encryption = (serialization.PrivateFormat.PKCS12.encryption_builder()
              .key_cert_algorithm(pkcs12.PBES.PBESv1SHA1And3KeyTripleDESCBC).hmac_hash(hashes.SHA1())
              .build(b"fixture"))
pfx = pkcs12.serialize_key_and_certificates(b"controller", server_key, server, None, encryption)
fixtures["kServerPfxBase64"] = __import__("base64").b64encode(pfx).decode()

print("// Made by make_tls_fixture.py: the certificates of the Windows certificate tests.")
print("#pragma once")
print()
print('inline const wchar_t* const kServerPfxPassword = L"fixture";')
for key, text in fixtures.items():
    print(f'inline const char* const {key} = R"PEM({text})PEM";')
