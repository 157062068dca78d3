#!/usr/bin/env python3
"""The HTTP client tests' peer: a loopback HTTP/1.1 server written with http.server.

It prints its port on the first line of its output and serves until its input closes. Paths:
  /status/N[?empty]     status N with a short body (none with "empty")
  /text/<set>           "Grüße €"-like text in utf-8, iso-8859-1 or utf-16, declared in Content-Type
  /sniff/<set>          the same as HTML declaring its set only in a meta tag (Content-Type text/html)
  /json, /badjson, /png, /blob, /gzip (gzip when asked for)
  /redirect/N           a chain of N 302 redirects ending in "arrived"; /loop redirects to itself
  /to?u=URL             a 302 to URL
  /basic, /digest       need user "ann" password "s3cret" (Digest: RFC 2617 MD5, checked here)
  /digest-unknown       a Digest challenge with an algorithm no client knows
  /slow?s=N             answers after N seconds
  /endless              a body that never ends; /badchunk a malformed chunked body
  /echo                 the request as JSON: method, path, headers (names in lower case, "_" for
                        "-"), the header names so written joined by ",", body (its bytes as latin-1) and length
  /connections          how many connections the server has accepted
  /soap/echo            a SOAP 1.1 reply (response "echoResponse") whose string results "request",
                        "action", "type" and "coding" are the request's body (inflated when it came
                        deflated), SOAPAction, Content-Type and Content-Encoding; /basic?soap and
                        /digest?soap answer it once the credentials are right
  /soap/kinds           a reply with a result of each kind and two SOAP-ENC arrays
  /soap/fault[?v=12]    a fault with detail (SOAP 1.1 Client, or SOAP 1.2 Sender), status 500
  /soap/notxml, /soap/notsoap, /soap/struct, /soap/empty500, /soap/baddeflate: replies a client
                        cannot use (not XML, no envelope, a structure, 500 without body, a deflate
                        coding that does not inflate)
Absolute-form request lines are answered as a proxy: Proxy-Authorization Basic "pat:pw" is required.
With the arguments "--tls CERT KEY CA" it serves over TLS and asks every client for a certificate
signed by CA; /whoami then answers the common name of the client's certificate.
"""
import base64
import gzip
import hashlib
import json
import os
import ssl
import sys
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit, parse_qs

TEXT = "Grüße, déjà vu"
REALM = "peer"
NONCE = "dcd98b7102dd2f0e8b11d0f600bfb0c093"
connections = 0
lock = threading.Lock()


def png():
    def chunk(kind, data):
        return (len(data).to_bytes(4, "big") + kind + data +
                zlib.crc32(kind + data).to_bytes(4, "big"))
    header = (2).to_bytes(4, "big") + (2).to_bytes(4, "big") + bytes([8, 2, 0, 0, 0])
    rows = b"".join(b"\x00" + bytes([255, 0, 0]) * 2 for _ in range(2))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) +
            chunk(b"IEND", b""))


def md5(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


def digest_fields(value):
    fields = {}
    for part in value[len("Digest "):].split(","):
        if "=" in part:
            key, _, val = part.strip().partition("=")
            fields[key.strip().lower()] = val.strip().strip('"')
    return fields


SOAP11 = "http://schemas.xmlsoap.org/soap/envelope/"
SOAP12 = "http://www.w3.org/2003/05/soap-envelope"
XSD = 'xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"'
ENC = 'xmlns:enc="http://schemas.xmlsoap.org/soap/encoding/"'


def envelope(inner, ns=SOAP11):
    return ('<?xml version="1.0" encoding="UTF-8"?><env:Envelope xmlns:env="%s" %s %s><env:Body>%s'
            '</env:Body></env:Envelope>' % (ns, XSD, ENC, inner)).encode()


def escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def soap_echo(handler, body):
    if (handler.headers.get("Content-Encoding") or "") == "deflate":
        body = zlib.decompress(body)
    results = [("request", body.decode("utf-8")), ("action", handler.headers.get("SOAPAction") or ""),
               ("type", handler.headers.get("Content-Type") or ""),
               ("coding", handler.headers.get("Content-Encoding") or "")]
    inner = "".join('<%s xsi:type="xsd:string">%s</%s>' % (n, escape(v), n) for n, v in results)
    return envelope('<ns:echoResponse xmlns:ns="urn:peer">%s</ns:echoResponse>' % inner)


def soap_route(handler, path, query, body):
    """Answers the /soap/ paths."""
    if path == "/soap/echo":
        return handler.answer(200, soap_echo(handler, body), "text/xml; charset=utf-8")
    if path == "/soap/kinds":
        inner = ('<ns:kindsResponse xmlns:ns="urn:peer"><n xsi:type="xsd:int">-42</n><r xsi:type="xsd:double">2.5</r>'
                 '<b xsi:type="xsd:boolean">true</b><d xsi:type="xsd:date">2024-03-05</d>'
                 '<t xsi:type="xsd:time">01:01:01</t><blob xsi:type="xsd:base64Binary">AAEC/w==</blob>'
                 '<s xsi:type="xsd:string">caf\u00e9 &amp; &lt;tea&gt;</s>'
                 '<ints xsi:type="enc:Array" enc:arrayType="xsd:int[3]"><i>1</i><i>2</i><i>3</i></ints>'
                 '<words xsi:type="enc:Array" enc:arrayType="xsd:string[2]"><i>a</i><i>b c</i></words>'
                 '<bad xsi:type="xsd:base64Binary">%%%</bad>'
                 '</ns:kindsResponse>')
        return handler.answer(200, envelope(inner), "text/xml; charset=utf-8")
    if path == "/soap/fault":
        if query.get("v") == ["12"]:
            inner = ('<env:Fault><env:Code><env:Value>env:Sender</env:Value></env:Code><env:Reason><env:Text '
                     'xml:lang="en">no such thing</env:Text></env:Reason><env:Detail><why>because</why></env:Detail>'
                     '</env:Fault>')
            return handler.answer(500, envelope(inner, SOAP12), "application/soap+xml; charset=utf-8")
        inner = ('<env:Fault><faultcode>env:Client</faultcode><faultstring>no such thing</faultstring>'
                 '<detail><why>because</why></detail></env:Fault>')
        return handler.answer(500, envelope(inner), "text/xml; charset=utf-8")
    if path == "/soap/notxml":
        return handler.answer(200, b"this is <not xml", "text/xml")
    if path == "/soap/notsoap":
        return handler.answer(200, b"<a><b>1</b></a>", "text/xml")
    if path == "/soap/struct":
        inner = '<ns:r xmlns:ns="urn:peer"><p><x>1</x><y>2</y></p></ns:r>'
        return handler.answer(200, envelope(inner), "text/xml")
    if path == "/soap/empty500":
        return handler.answer(500, b"", None)
    if path == "/soap/baddeflate":
        return handler.answer(200, b"this is not deflated", "text/xml", [("Content-Encoding", "deflate")])
    return handler.answer(404, b"not here")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        global connections
        super().setup()
        with lock:
            connections += 1

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", kind="text/plain; charset=utf-8", headers=()):
        self.send_response(status)
        if kind:
            self.send_header("Content-Type", kind)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def do_GET(self):
        self.route()

    do_POST = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = do_HEAD = do_GET

    def route(self):
        request_body = self.body()
        if self.path.startswith("http://"):
            expected = "Basic " + base64.b64encode(b"pat:pw").decode()
            if self.headers.get("Proxy-Authorization") != expected:
                return self.answer(407, b"proxy credentials", headers=[("Proxy-Authenticate", 'Basic realm="proxy"')])
            return self.answer(200, ("via proxy: " + self.path).encode())
        url = urlsplit(self.path)
        path, query = url.path, parse_qs(url.query, keep_blank_values=True)
        parts = path.strip("/").split("/")
        if parts[0] == "status":
            status = int(parts[1])
            body = b"" if "empty" in query or status in (204, 304) else ("status %d" % status).encode()
            headers = [("Location", "/status/200")] if status in (301, 302) else []
            return self.answer(status, body, "text/plain" if body else None, headers)
        if parts[0] == "text":
            charset = parts[1]
            return self.answer(200, TEXT.encode(charset), "text/plain; charset=" + charset)
        if parts[0] == "sniff":
            charset = parts[1]
            page = '<html><head><meta charset="%s"></head><body>%s</body></html>' % (charset, TEXT)
            return self.answer(200, page.encode(charset), "text/html")
        if path == "/json":
            return self.answer(200, json.dumps({"name": TEXT, "n": 7}).encode(), "application/json")
        if path == "/badjson":
            return self.answer(200, b'{"name": ', "application/json")
        if path == "/png":
            return self.answer(200, png(), "image/png")
        if path == "/blob":
            return self.answer(200, bytes(range(256)) * 4, "application/octet-stream")
        if path == "/gzip":
            if "gzip" in (self.headers.get("Accept-Encoding") or ""):
                return self.answer(200, gzip.compress(TEXT.encode() * 50), headers=[("Content-Encoding", "gzip")])
            return self.answer(200, TEXT.encode() * 50)
        if parts[0] == "redirect":
            left = int(parts[1])
            if left == 0:
                return self.answer(200, b"arrived")
            return self.answer(302, b"", None, [("Location", "/redirect/%d" % (left - 1))])
        if path == "/loop":
            return self.answer(302, b"", None, [("Location", "/loop")])
        if path == "/to":
            return self.answer(302, b"", None, [("Location", query["u"][0])])
        if parts[0] == "soap":
            return soap_route(self, path, query, request_body)
        if path == "/basic":
            expected = "Basic " + base64.b64encode(b"ann:s3cret").decode()
            if self.headers.get("Authorization") != expected:
                return self.answer(401, b"who?", headers=[("WWW-Authenticate", 'Basic realm="%s"' % REALM)])
            if "soap" in query:
                return self.answer(200, soap_echo(self, request_body), "text/xml; charset=utf-8")
            return self.answer(200, b"hello ann")
        if path in ("/digest", "/digest-unknown"):
            algorithm = "MD5" if path == "/digest" else "SHA-999"
            challenge = 'Digest realm="%s", qop="auth", nonce="%s", opaque="xyz", algorithm=%s' % (
                REALM, NONCE, algorithm)
            given = self.headers.get("Authorization") or ""
            if given.startswith("Digest ") and path == "/digest":
                f = digest_fields(given)
                ha1 = md5("ann:%s:s3cret" % REALM)
                ha2 = md5("%s:%s" % (self.command, f.get("uri", "")))
                want = md5("%s:%s:%s:%s:auth:%s" % (ha1, NONCE, f.get("nc"), f.get("cnonce"), ha2))
                if (f.get("username") == "ann" and f.get("response") == want and f.get("uri") == self.path
                        and f.get("opaque") == "xyz"):
                    if "soap" in query:
                        return self.answer(200, soap_echo(self, request_body), "text/xml; charset=utf-8")
                    return self.answer(200, b"hello digest")
            return self.answer(401, b"who?", headers=[("WWW-Authenticate", challenge)])
        if path == "/slow":
            time.sleep(float(query.get("s", ["2"])[0]))
            return self.answer(200, b"late")
        if path == "/endless":
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            try:
                while True:
                    self.wfile.write(b"1000\r\n" + b"x" * 4096 + b"\r\n")
            except OSError:
                return
        if path == "/badchunk":
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.wfile.write(b"5\r\nhello\r\nzz\r\nnot a size\r\n")
            self.wfile.flush()
            self.close_connection = True
            return
        if path == "/echo":
            headers = {k.lower().replace("-", "_"): v for k, v in self.headers.items()}
            report = {"method": self.command, "path": self.path, "headers": headers, "names": ",".join(headers),
                      "body": request_body.decode("latin-1"), "length": len(request_body)}
            return self.answer(200, json.dumps(report).encode(), "application/json")
        if path == "/whoami":
            subject = dict(item[0] for item in self.connection.getpeercert()["subject"])
            return self.answer(200, subject["commonName"].encode())
        if path == "/connections":
            return self.answer(200, str(connections).encode())
        return self.answer(404, b"not here")


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if len(sys.argv) == 5 and sys.argv[1] == "--tls":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
        context.load_verify_locations(sys.argv[4])
        context.verify_mode = ssl.CERT_REQUIRED
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()  # the test closes our input when it is done
    os._exit(0)


if __name__ == "__main__":
    main()
