#!/usr/bin/env python3
"""Encrypted file passwords, end to end through the program kalv and the
private cupsd, the way a page sends them: it asks "session_certificate", seals
the password for that certificate as a CMS envelope (here with `openssl cms`)
and puts the Base64 envelope in the file's "password".

Checked:
- "session_certificate" answers the certificate (PEM) and its RSA public key
  (PKCS #1 PEM, CRLF lines) of one key; a second connection gets the same one;
- the certificate is made once per run, when a page first asks, not at start;
- a PDF encrypted with qpdf (AES-256) prints with the sealed password, its
  pages readable at the printer; so does an encrypted Word document, through
  LibreOffice;
- the sealed wrong password, and a password sealed for another certificate,
  each fail with a clear error naming the file (the second also with the
  decryption error), and leave no job in CUPS;
- the service's log holds no private key.

Usage: session_password_check.py --kalv PATH/kalv  (KALV_CUPS_RIG set by ctest)
"""
import argparse
import base64
import json
import os
import random
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "browser"))
sys.path.insert(0, os.path.join(HERE, "..", "office"))
from e2e_support import Checks  # noqa: E402
from office_check import FILE_TYPE_DOC, find_ipp_document, pdf_pages_text  # noqa: E402
from pdf_check import page_texts, pdf_entry, print_job_frame, queue_jobs, wait_until  # noqa: E402
from pdf_fixtures import make_pdf  # noqa: E402
from service import Service, add_passthrough_queue, cups_rig_environment  # noqa: E402
from wsclient import Connection, messages_until_closed  # noqa: E402

ORIGIN_HOST = "localhost:9"
PASSWORD = "Tr0ub4dor & 3 geheim"
PAGES = ["Sealed page one", "Sealed page two"]
MADE_LINE = "made the session certificate"
DECRYPT_ERROR = "Decrypting File Password: Could not decrypt the message."
PASSWORD_ERROR = "locked.pdf: Password required or invalid password"


def session_certificate(service, request_id):
    connection = Connection(service.port, f"http://{ORIGIN_HOST}")
    connection.send_text(json.dumps({"id": request_id, "type": "session_certificate", "data": "{}"}))
    replies = messages_until_closed(connection, [request_id], timeout=30).get(request_id, [])
    connection.close()
    return next((m["data"] for m in replies if "data" in m), None)


def openssl(*args, data=b""):
    return subprocess.run(["openssl", *args], input=data, capture_output=True, check=True).stdout


def rsa_modulus(pem_path, *kind):
    return openssl("rsa", *kind, "-noout", "-modulus", "-in", pem_path).strip()


def seal(password, certificate_path):
    """The page's envelope: Base64 of a CMS enveloped-data message for the certificate."""
    der = openssl("cms", "-encrypt", "-binary", "-aes256", "-outform", "DER", certificate_path,
                  data=password.encode())
    return base64.b64encode(der).decode()


def check_certificate_reply(checks, reply, tmp):
    """The certificate's path when the reply holds a certificate and its public key."""
    result = reply.get("result") if isinstance(reply, dict) else None
    checks.expect(isinstance(result, dict) and {"certificate", "public_key"} <= set(result),
                  "session_certificate answers a certificate and a public key: " +
                  (str(sorted(result)) if isinstance(result, dict) else str(reply)))
    if not isinstance(result, dict):
        return None
    certificate = os.path.join(tmp, "session.pem")
    public_key = os.path.join(tmp, "session-key.pem")
    with open(certificate, "w") as f:
        f.write(result["certificate"])
    with open(public_key, "w") as f:
        f.write(result["public_key"])
    key_text = result["public_key"]
    checks.expect(key_text.startswith("-----BEGIN RSA PUBLIC KEY-----\r\n") and
                  key_text.endswith("\r\n-----END RSA PUBLIC KEY-----") and
                  all(len(line) <= 64 for line in key_text.split("\r\n")),
                  f"the public key is a PKCS #1 PEM block in CRLF lines of 64: {key_text[:80]!r}")
    cert_key = os.path.join(tmp, "cert-key.pem")
    with open(cert_key, "wb") as f:
        f.write(openssl("x509", "-noout", "-pubkey", "-in", certificate))
    checks.expect(rsa_modulus(public_key, "-RSAPublicKey_in") == rsa_modulus(cert_key, "-pubin"),
                  "the public key is the certificate's")
    return certificate


def run(kalv):
    checks = Checks()
    rig = cups_rig_environment()
    cups_env = dict(os.environ, CUPS_SERVER=rig["CUPS_SERVER"])
    base = rig["KALV_CUPS_BASE"]
    spool = os.path.join(base, "ipp-spool")
    run_id = f"{random.getrandbits(40):x}"
    queue = f"sealed-{run_id}"
    output = add_passthrough_queue(rig, queue)
    with tempfile.TemporaryDirectory(prefix="kalv-sealed-") as tmp:
        plain = os.path.join(tmp, "plain.pdf")
        locked = os.path.join(tmp, "locked.pdf")
        with open(plain, "wb") as f:
            f.write(make_pdf(PAGES))
        subprocess.run(["qpdf", "--encrypt", PASSWORD, "owner-" + run_id, "256", "--", plain, locked], check=True)
        with open(locked, "rb") as f:
            locked_pdf = f.read()
        secret_doc = os.path.join(tmp, "secret.doc")
        subprocess.run([sys.executable, os.path.join(HERE, "..", "office", "office_fixtures.py"),
                        "writer", secret_doc, "1", PASSWORD], check=True, timeout=180)
        with open(secret_doc, "rb") as f:
            secret_doc_bytes = f.read()
        other = os.path.join(tmp, "other.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=another page",
                        "-keyout", os.path.join(tmp, "other.key"), "-out", other, "-days", "1"],
                       check=True, capture_output=True)

        service = Service(kalv, env={"CUPS_SERVER": rig["CUPS_SERVER"]})
        try:
            service.start()
            service.write_site_lists(allow=[ORIGIN_HOST])
            checks.expect(MADE_LINE not in service.log_text(), "starting makes no session certificate")
            first = session_certificate(service, "cert1")
            certificate = check_certificate_reply(checks, first, tmp)
            second = session_certificate(service, "cert2")
            checks.expect(first == second, "a second connection gets the same session certificate")
            checks.expect(service.log_text().count(MADE_LINE) == 1, "the run made one session certificate")
            if certificate is None:
                return checks.result()

            names = {key: f"sealed-{key}-{run_id}" for key in ("right", "wrong", "foreign")}
            envelopes = {"right": seal(PASSWORD, certificate),
                         "wrong": seal("not " + PASSWORD, certificate),
                         "foreign": seal(PASSWORD, other)}
            ids = {"right": "pwright1", "wrong": "pwwrong1", "foreign": "pwforgn1"}
            connection = Connection(service.port, f"http://{ORIGIN_HOST}")
            for key, request_id in ids.items():
                entry = pdf_entry("locked.pdf", names[key], password=envelopes[key])
                connection.send_binary(print_job_frame(request_id, [(entry, locked_pdf)],
                                                       {"type": 1, "name": queue}))
            doc_name = f"sealed-doc-{run_id}"
            doc_entry = {"file_name": "secret.doc", "doc_name": doc_name, "copies": 1, "file_type": FILE_TYPE_DOC,
                         "password": envelopes["right"]}
            connection.send_binary(print_job_frame("pwwordok", [(doc_entry, secret_doc_bytes)],
                                                   {"type": 1, "name": "everywhere"}))
            messages = messages_until_closed(connection, list(ids.values()) + ["pwwordok"], timeout=240)
            connection.close()

            def outcomes(request_id):
                return [m["data"].get("outcome") for m in messages.get(request_id, [])
                        if isinstance(m.get("data"), dict) and "outcome" in m["data"]]

            def errors(request_id):
                return [m.get("data") for m in messages.get(request_id, []) if m.get("type") == "error"]

            checks.expect(outcomes(ids["right"]) == ["printed"] and not errors(ids["right"]),
                          f"the sealed password opens the PDF and it prints: {messages.get(ids['right'])}")
            texts = wait_until(lambda: os.path.exists(output) and page_texts(output))
            checks.expect(texts == PAGES, f"its pages reach the printer readable: {texts}")

            for key in ("wrong", "foreign"):
                checks.expect(any(PASSWORD_ERROR in str(e) for e in errors(ids[key])),
                              f"{key}: the file fails with the password error: {messages.get(ids[key])}")
            undecryptable = [str(e) for e in errors("NO_ID")]
            checks.expect(len(undecryptable) == 1 and undecryptable[0].startswith(DECRYPT_ERROR),
                          f"the envelope for another certificate gets the decryption error: {undecryptable}")
            checks.expect(queue_jobs(queue, cups_env, "not-completed") == [],
                          "no job of the refused files waits in CUPS")
            completed = queue_jobs(queue, cups_env, "completed")
            checks.expect(len(completed) == 1, f"only the job with the right password reached CUPS: {completed}")
            checks.expect(outcomes("pwwordok") == ["printed"] and not errors("pwwordok"),
                          f"the sealed password opens the Word document and it prints: {errors('pwwordok')}")
            document = find_ipp_document(spool, doc_name)
            doc_texts = pdf_pages_text(document) if document else []
            checks.expect(len(doc_texts) == 1 and "Page 1" in doc_texts[0],
                          f"the Word document's page reaches the printer readable: {doc_texts}")
            checks.expect("PRIVATE KEY" not in service.log_text(), "the log holds no private key")
        finally:
            service.cleanup()
            subprocess.run(["lpadmin", "-x", queue], env=cups_env)
    return checks.result()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--kalv", required=True)
    sys.exit(run(parser.parse_args().kalv))
