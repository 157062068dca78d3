#!/usr/bin/env python3
"""Writes the request envelopes two SOAP client libraries make for one call, as the bytes they would
send, without sending anything: python3-suds for SOAP 1.1 RPC/encoded and python3-zeep for SOAP 1.2
document/literal, each from its WSDL in the soap folder beside this script.

Usage: make_soap_requests.py OUTDIR. Writes OUTDIR/suds_rpc_encoded_11.xml and
OUTDIR/zeep_document_literal_12.xml."""
import datetime
import logging
import os
import sys

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "soap")
ARGUMENTS = dict(customer="Dupont & fils", total=1234.5, due=datetime.date(2024, 3, 5), paid=False, count=7)


def suds_request():
    from suds.client import Client
    logging.getLogger("suds").setLevel(logging.CRITICAL)
    client = Client("file://" + os.path.join(HERE, "rpc_encoded_11.wsdl"), nosend=True, cache=None)
    context = client.service.AddInvoice(**ARGUMENTS)
    return context.envelope


def zeep_request():
    import zeep
    from lxml import etree
    client = zeep.Client(os.path.join(HERE, "document_literal_12.wsdl"))
    node = client.create_message(client.service, "AddInvoice", **ARGUMENTS)
    return etree.tostring(node, xml_declaration=True, encoding="utf-8")


def main(outdir):
    for name, make in (("suds_rpc_encoded_11.xml", suds_request), ("zeep_document_literal_12.xml", zeep_request)):
        data = make()
        if isinstance(data, str):
            data = data.encode("utf-8")
        with open(os.path.join(outdir, name), "wb") as out:
            out.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
