#!/usr/bin/python3
"""The checks of the SOAP server's end-to-end cases (web_cases.sh), run against the program on
loopback: real SOAP clients (zeep for document/literal, suds for RPC/encoded), raw envelopes posted
with curl, every reply read by xmllint, and the WSDL texts read by gsoap's wsdl2h.

usage: soap_checks.py CHECK PORT WORKDIR
Prints "FAIL: ..." lines for what went wrong; the status is 1 when anything failed."""

import base64
import datetime
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

CHECK, PORT, WORK = sys.argv[1], int(sys.argv[2]), sys.argv[3]
BASE = f"http://127.0.0.1:{PORT}"
NS = "http://www.q7project.org/namespace/default"
ENV11 = "http://schemas.xmlsoap.org/soap/envelope/"
ENV12 = "http://www.w3.org/2003/05/soap-envelope"
failures = []


def fail(text):
    failures.append(text)
    print("FAIL: " + text)


def expect(condition, text):
    if not condition:
        fail(text)


def post(path, body, content_type="text/xml; charset=utf-8", headers=()):
    """Posts body with curl; answers (status, content type, body bytes)."""
    reply = os.path.join(WORK, "reply.xml")
    command = ["curl", "-s", "--max-time", "60", "-o", reply, "-w", "%{http_code} %{content_type}",
               "-H", "Content-Type: " + content_type]
    for header in headers:
        command += ["-H", header]
    if body is None:
        command += ["-X", "POST"]
    else:
        command += ["--data-binary", "@-"]
    command.append(BASE + path)
    out = subprocess.run(command, input=body if body is not None else b"", capture_output=True).stdout.decode()
    status, _, ctype = out.partition(" ")
    with open(reply, "rb") as f:
        data = f.read()
    return int(status or 0), ctype, data


def well_formed(data, what):
    """xmllint --noout on the bytes; True when it reads them."""
    run = subprocess.run(["xmllint", "--noout", "--nonet", "-"], input=data, capture_output=True)
    expect(run.returncode == 0, f"{what}: xmllint refuses the reply: {run.stderr.decode()[:300]} {data[:300]!r}")
    return run.returncode == 0


def faults(data):
    """The Fault elements of an envelope (either version)."""
    root = ET.fromstring(data)
    return [e for e in root.iter() if e.tag in (f"{{{ENV11}}}Fault", f"{{{ENV12}}}Fault")]


def fault_of(data):
    """(code, text) of the envelope's one fault; None when it holds none."""
    found = faults(data)
    if not found:
        return None
    fault = found[0]
    code = fault.findtext("faultcode")
    if code is None:
        code = fault.findtext(f"{{{ENV12}}}Code/{{{ENV12}}}Value")
        text = fault.findtext(f"{{{ENV12}}}Reason")
    else:
        text = fault.findtext("faultstring")
    return code, text


def envelope11(method, arguments="", namespace=NS, prefix="m"):
    return (f'<?xml version="1.0"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="{ENV11}" '
            f'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns:xsd="http://www.w3.org/2001/XMLSchema">'
            f'<SOAP-ENV:Body><{prefix}:{method} xmlns:{prefix}="{namespace}">{arguments}</{prefix}:{method}>'
            f"</SOAP-ENV:Body></SOAP-ENV:Envelope>").encode()


def envelope12(method, arguments=""):
    return (f'<?xml version="1.0"?><env:Envelope xmlns:env="{ENV12}"><env:Body>'
            f'<m:{method} xmlns:m="{NS}">{arguments}</m:{method}></env:Body></env:Envelope>').encode()


def expect_fault(what, reply, code, text=None, status=500, text_part=None):
    got_status, ctype, data = reply
    if not well_formed(data, what):
        return
    expect(got_status == status, f"{what}: status {got_status}, expected {status}")
    found = faults(data)
    expect(len(found) == 1, f"{what}: {len(found)} faults in the reply, expected exactly one: {data[:400]!r}")
    got = fault_of(data)
    if got is None:
        return
    expect(got[0] == code, f"{what}: fault code {got[0]!r}, expected {code!r}")
    if text is not None:
        expect(got[1] == text, f"{what}: fault text {got[1]!r}, expected {text!r}")
    if text_part is not None:
        expect(text_part in (got[1] or ""), f"{what}: fault text {got[1]!r} does not hold {text_part!r}")


# --------------------------------------------------------------------------------------------------


def check_zeep():
    import zeep

    client = zeep.Client(BASE + "/q7wsdl/doc")
    expect(client.service.Add(3, 4) == 7, "Add(3, 4) is not 7")
    blob = bytes(range(256))
    answer = client.service.Kinds("caf\u00e9 <&> \U0001F600", 2.25, datetime.date(2024, 2, 28), True,
                                  datetime.time(10, 20, 30), blob, 41)
    expect(answer["text"] == "caf\u00e9 <&> \U0001F600!", f"text: {answer['text']!r}")
    expect(answer["real"] == 4.5, f"real: {answer['real']!r}")
    expect(answer["date"] == datetime.date(2024, 2, 29), f"date: {answer['date']!r}")
    expect(answer["flag"] is False, f"boolean: {answer['flag']!r}")
    expect(str(answer["time"]).startswith("10:20:30"), f"time: {answer['time']!r}")
    expect(answer["blob"] == blob, f"blob: {answer['blob']!r}")
    expect(answer["long"] == 42, f"longint: {answer['long']!r}")
    squares = client.service.Squares(4)
    expect(squares["squares"]["item"] == [1, 4, 9, 16], f"the array result: {squares!r}")
    expect(squares["names"]["item"] == ["n1", "n2", "n3", "n4"], f"the second array result: {squares!r}")
    # A declared parameter the request lacks gets an empty value of its kind.
    expect(client.service.Echo(zeep.xsd.SkipValue) == "[]", "a missing text parameter is not empty")
    expect(client.service.XmlOut() is not None, "the XML output is missing")
    try:
        client.service.Broken()
        fail("a method raising a language error gave no fault")
    except zeep.exceptions.Fault as fault:
        expect(fault.code.endswith("Server"), f"language error fault code {fault.code!r}")
    # The WSDL as its bytes: the generation time and the port aside.
    with open(os.path.join(WORK, "expected_doc.wsdl"), encoding="utf-8") as f:
        expected = f.read()
    status, ctype, data = post_get("/q7wsdl/doc")
    text = re.sub(r" on [0-9T:.Z-]+-->", " on TIME-->", data.decode("utf-8")).replace(f":{PORT}/", ":PORT/")
    text = re.sub(r"Q7/[0-9.]+", "Q7/VERSION", text)
    expect(text == expected, "the document WSDL differs from the expected text:\n" + text)
    expect(ctype.startswith("text/xml") and status == 200, f"WSDL answer {status} {ctype}")


def post_get(path, host=None):
    reply = os.path.join(WORK, "reply.xml")
    command = ["curl", "-s", "--max-time", "60", "-o", reply, "-w", "%{http_code} %{content_type}"]
    if host:
        command += ["-H", "Host: " + host]
    out = subprocess.run(command + [BASE + path], capture_output=True).stdout.decode()
    status, _, ctype = out.partition(" ")
    with open(reply, "rb") as f:
        return int(status or 0), ctype, f.read()


def check_suds():
    from suds.client import Client
    from suds.xsd.doctor import Import, ImportDoctor

    # The SOAP encoding schema comes from suds' own store, not from the network.
    encoding = Import("http://schemas.xmlsoap.org/soap/encoding/")
    encoding.filter.add(NS)
    client = Client(BASE + "/q7wsdl", cache=None, doctor=ImportDoctor(encoding))
    expect(client.service.Add(20, 22) == 42, "RPC Add(20, 22) is not 42")
    expect(client.service.Echo("a<b>&c") == "[a<b>&c]", "RPC Echo does not come back")
    # Two array outputs: referenced as #ref-1 and #ref-2, the arrays after the response element, the
    # items of a SOAP 1.1 RPC array numbered.
    status, ctype, data = post("/Q7SOAP/", envelope11("Squares", '<Qseven_arg1 xsi:type="xsd:int">3</Qseven_arg1>'))
    if well_formed(data, "RPC Squares"):
        text = data.decode()
        expect('<squares href="#ref-1"/>' in text and '<names href="#ref-2"/>' in text, "hrefs: " + text)
        expect(text.index("</ns1:SquaresResponse>") < text.index('<SOAP-ENC:Array id="ref-1"'), "arrays placed: " + text)
        expect('SOAP-ENC:arrayType="xsd:int[3]"' in text, "array type: " + text)
        expect("<item1>1</item1>\n<item2>4</item2>\n<item3>9</item3>" in text, "numbered items: " + text)
        expect('<SOAP-ENC:Array id="ref-2" SOAP-ENC:arrayType="xsd:string[3]">' in text, "second array: " + text)
        expect(ctype.startswith("text/xml") and status == 200, f"{status} {ctype}")
    # An array argument (SOAP-ENC:Array) is appended to the method's array variable.
    numbers = ('<numbers xsi:type="SOAP-ENC:Array" xmlns:SOAP-ENC="http://schemas.xmlsoap.org/soap/encoding/" '
               'SOAP-ENC:arrayType="xsd:int[3]"><item>5</item><item>6</item><item>7</item></numbers>')
    status, ctype, data = post("/Q7SOAP/", envelope11("Sum", numbers))
    if well_formed(data, "RPC Sum"):
        expect(b'<Qseven_arg0 xsi:type="xsd:int">18</Qseven_arg0>' in data, f"an array argument: {data!r}")
    # An any-type argument reaches the method as the XML text of its element.
    status, ctype, data = post("/Q7SOAP/", envelope11("XmlIn", '<doc xsi:type="xsd:anyType"><a x="1">t</a></doc>'))
    if well_formed(data, "RPC XmlIn"):
        expect(b'&lt;a x=&quot;1&quot;&gt;t&lt;/a&gt;' in data, f"an any-type argument: {data!r}")
    # A SOAP 1.2 call (action parameter, no SOAPAction header) is answered in SOAP 1.2 RPC form.
    status, ctype, data = post("/Q7SOAP/", envelope12("Add", "<a>2</a><b>3</b>"),
                               'application/soap+xml; charset=utf-8; action="A_WebService#Add"')
    if well_formed(data, "SOAP 1.2 Add"):
        text = data.decode()
        expect(ctype.startswith("application/soap+xml"), "SOAP 1.2 content type " + ctype)
        expect(f'xmlns:SOAP-ENV="{ENV12}"' in text and "<rpc:result" in text, "SOAP 1.2 reply: " + text)
    # Both WSDL texts well formed; a Host header holding a port gets no second one.
    for path in ("/q7wsdl", "/Q7WSDL/DOC/", "/q7wsdl/rpc"):
        status, ctype, data = post_get(path)
        if well_formed(data, path):
            expect(status == 200 and f":{PORT}/Q7SOAP/" in data.decode(), f"{path}: {status} address")
    status, ctype, data = post_get("/q7wsdl", host=f"localhost:{PORT}")
    expect(f'location="http://localhost:{PORT}/Q7SOAP/"' in data.decode(), "a Host with its port: " + data.decode()[-400:])
    # The Host header is the client's: it cannot break out of the address attribute.
    status, ctype, data = post_get("/q7wsdl", host='a"b<c')
    if well_formed(data, "WSDL with a hostile Host"):
        expect("a&quot;b&lt;c" in data.decode(), "the Host is not escaped")


def check_faults():
    call = "/Q7SOAP/DOC"
    client11 = "SOAP-ENV:Client"
    expect_fault("no body", post(call, None), client11, "No XML was provided.")
    expect_fault("no body in SOAP 1.2", post(call, None, 'application/soap+xml; action="x"'), client11,
                 "No XML was provided.")
    expect_fault("not XML", post(call, b"this is no XML <", "text/plain"), client11, text_part="error at line")
    expect_fault("a form instead of XML", post(call, b"a=1&b=2", "application/x-www-form-urlencoded"), client11,
                 text_part="error at line")
    expect_fault("not an envelope", post(call, b"<a/>"), client11, "Bad Request.")
    expect_fault("another SOAP version",
                 post(call, b'<Envelope xmlns="http://example.org/soap"><Body><m:Add xmlns:m="x"/></Body></Envelope>'),
                 "SOAP-ENV:VersionMismatch")
    expect_fault("unpublished method", post(call, envelope11("Hidden")), client11,
                 "No such function is published on this server.")
    expect_fault("unknown method", post(call, envelope11("Nowhere")), client11,
                 "No such function is published on this server.")
    expect_fault("unpublished method in SOAP 1.2",
                 post(call, envelope12("Hidden"), 'application/soap+xml; action="x"'), "SOAP-ENV:Sender",
                 "No such function is published on this server.")
    many = "".join(f"<a{i}>1</a{i}>" for i in range(101))
    expect_fault("too many arguments", post(call, envelope11("Add", many)), client11,
                 "Too many arguments: at most 100 are accepted.")
    expect_fault("a structure argument", post(call, envelope11("Add", "<a><x>1</x><y>2</y></a>")), client11)
    # Refused by On Web Authentication: 401 without credentials, 403 with them; the method never runs.
    status, ctype, data = post(call, envelope11("Refused"))
    expect(status == 401, f"a refused call without credentials answered {status}")
    status, ctype, data = post(call, envelope11("Refused"), headers=["Authorization: Basic dXNlcjpwYXNz"])
    expect(status == 403, f"a refused call with credentials answered {status}")
    # Arguments of the wrong kind are read as their declared kind: no fault, 0.
    status, ctype, data = post(call, envelope11("Add", "<Qseven_arg1>abc</Qseven_arg1><Qseven_arg2>2</Qseven_arg2>"))
    if well_formed(data, "wrong-kind argument"):
        expect(status == 200 and b">2</ns1:Qseven_arg0>" in data, f"wrong-kind argument: {status} {data!r}")
    # Document type and entity probes: refused before anything is read or fetched.
    secret = os.path.join(WORK, "secret.txt")
    with open(secret, "w") as f:
        f.write("TOPSECRET")
    for what, probe in [
        ("file entity", f'<?xml version="1.0"?><!DOCTYPE e [<!ENTITY x SYSTEM "file://{secret}">]>'),
        ("internal entity", '<?xml version="1.0"?><!DOCTYPE e [<!ENTITY x "boom">]>'),
        ("external DTD", f'<?xml version="1.0"?><!DOCTYPE e SYSTEM "http://127.0.0.1:{PORT}/dtd">'),
    ]:
        body = (probe + f'<SOAP-ENV:Envelope xmlns:SOAP-ENV="{ENV11}"><SOAP-ENV:Body><m:Echo xmlns:m="{NS}">'
                f"<Qseven_arg1>&x;</Qseven_arg1></m:Echo></SOAP-ENV:Body></SOAP-ENV:Envelope>").encode()
        reply = post(call, body)
        expect_fault(what, reply, client11)
        expect(b"TOPSECRET" not in reply[2] and b"boom" not in reply[2], f"{what}: the entity was expanded")
    # A method raising a language error: a server fault with its (escaped) text.
    expect_fault("language error", post(call, envelope11("Broken")), "SOAP-ENV:Server")
    # The request's namespace is escaped where the reply repeats it.
    status, ctype, data = post(call, envelope11("Add", "<Qseven_arg1>1</Qseven_arg1>",
                                                namespace="&quot;&gt;&lt;x/&gt;"))
    if well_formed(data, "namespace escaping"):
        expect(b'xmlns:ns1="&quot;&gt;&lt;x/&gt;"' in data, f"the namespace is not escaped: {data!r}")
        try:
            root = ET.fromstring(data)
            expect(not [e for e in root.iter() if e.tag == "x"], "an element came out of the namespace")
        except ET.ParseError as error:
            fail(f"the reply with the namespace does not parse: {error}")
    # An XML output that does not parse: one fault, and nothing of the result.
    reply = post(call, envelope11("BadXml"))
    expect_fault("XML output that does not parse", reply, client11)
    expect(b"BadXmlResponse" not in reply[2], "the result follows the fault")
    status, ctype, data = post(call, envelope11("XmlOut"))
    if well_formed(data, "XML output"):
        expect(b"<a><b>x &amp; y</b></a>" in data, f"the XML output is not written as XML: {data!r}")
    # URLs the handler takes, and one it leaves to the others.
    for path in ("/q7soap", "/Q7SOAP/RPC/", "/q7soap/doc/"):
        status, ctype, data = post(path, envelope11("Add", "<Qseven_arg1>1</Qseven_arg1><Qseven_arg2>1</Qseven_arg2>"))
        if well_formed(data, path):
            expect(status == 200 and b">2</" in data, f"{path}: {status} {data!r}")
    status, ctype, data = post("/q7soapx", envelope11("Add"))
    expect(status == 404, f"/q7soapx answered {status}")


def check_switched_off():
    status, ctype, data = post_get("/q7wsdl")
    expect_fault("WSDL with SOAP off", (status, ctype, data), "SOAP-ENV:Server",
                 "SOAP is not activated on this Server.", status=503)
    expect_fault("call with SOAP off", post("/Q7SOAP/", envelope11("Add")), "SOAP-ENV:Server",
                 "SOAP is not activated on this Server.")
    reply = post("/Q7SOAP/", envelope12("Add"), 'application/soap+xml; action="Add"')
    expect_fault("SOAP 1.2 call with SOAP off", reply, "SOAP-ENV:Receiver", "SOAP is not activated on this Server.")
    expect(reply[1].startswith("application/soap+xml"), "SOAP 1.2 fault content type " + reply[1])


def check_wsdl2h():
    for path, name in (("/q7wsdl", "rpc"), ("/q7wsdl/doc", "doc")):
        status, ctype, data = post_get(path)
        source = os.path.join(WORK, name + ".wsdl")
        with open(source, "wb") as f:
            f.write(data)
        header = os.path.join(WORK, name + ".h")
        run = subprocess.run(["wsdl2h", "-o", header, source], capture_output=True, cwd=WORK)
        output = run.stdout.decode() + run.stderr.decode()
        expect(run.returncode == 0 and os.path.exists(header), f"wsdl2h refused the {name} WSDL: {output[-1500:]}")
        if os.path.exists(header):
            with open(header, encoding="utf-8", errors="replace") as f:
                text = f.read()
            expect("Add" in text and "Squares" in text, f"wsdl2h's {name} header lacks the operations")


def check_commands():
    """The SOAP commands inside published methods, seen by zeep: the request's information and the
    faults the methods send."""
    import zeep

    client = zeep.Client(BASE + "/q7wsdl/doc")
    info = client.service.Info("x")
    parts = (info or "").split("|")
    expect(len(parts) == 3 and parts[0] == "Info", f"request info: {info!r}")
    if len(parts) == 3:
        raw = parts[2]
        expect(raw.startswith('"') and raw.endswith('"'), f"the SOAPAction header as sent: {raw!r}")
        expect(parts[1] != "" and parts[1] == raw.strip('"').split("#")[0], f"the action: {parts[1]!r} from {raw!r}")
    for argument, code, text in ((1, "Client", "bad input"), (2, "Server", "it broke")):
        try:
            client.service.Faulty(argument)
            fail(f"Faulty({argument}) gave no fault")
        except zeep.exceptions.Fault as fault:
            expect(fault.code.endswith(code), f"Faulty({argument}): code {fault.code!r}")
            expect(fault.message == text, f"Faulty({argument}): text {fault.message!r}")
    # SOAP 1.2 names the same fault Receiver.
    reply = post("/Q7SOAP/", envelope12("Faulty", "<Qseven_arg1>2</Qseven_arg1>"),
                 'application/soap+xml; charset=utf-8; action="A_WebService#Faulty"')
    expect_fault("SOAP 1.2 fault from the method", reply, "SOAP-ENV:Receiver", "it broke")


{"zeep": check_zeep, "commands": check_commands, "suds": check_suds, "faults": check_faults, "switched_off": check_switched_off,
 "wsdl2h": check_wsdl2h}[CHECK]()
sys.exit(1 if failures else 0)
