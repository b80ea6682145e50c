#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""A registrar's whole session with zavupnp, in a lab of network namespaces.

The router namespace runs the daemon and the stand-in WPS process; the
client namespace plays the WPS registrar on the LAN, first by hand (every
message of the UPnP side shown), then as a real one: wpa_supplicant's
External Registrar learns the access point's settings and configures new
ones through the daemon, with the stand-in in `ap` mode as the access
point's side. Everything stays inside the two namespaces, which are removed
at the end.
"""

import base64
import http.server
import os
import re
import socket
import subprocess
import sys
import threading
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tests", "integration"))
os.environ.setdefault("ZAVUPNP_BUILD", os.path.join(TOP, "build"))

import lab as L  # noqa: E402
import registration_support as R  # noqa: E402

SERVICE = "urn:schemas-wifialliance-org:service:WFAWLANConfig"
DEVICE_TYPE = "urn:schemas-wifialliance-org:device:WFADevice:1"
EVENT_PORT = 5000
PIN = "12345670"
AP_SETTINGS = dict(ssid="demo-ap", auth="wpa2psk", encr="ccmp", key="demo-passphrase-0")
NEW_SETTINGS = dict(ssid="demo-new-ssid", auth="wpa2psk", encr="ccmp", key="demo-new-passphrase-1")


def say(title):
    print(f"\n== {title}")


def show(text, indent="   "):
    for line in text.rstrip("\n").split("\n"):
        print(indent + line)


def soap(lab, host, port, path, action, args=""):
    body = ('<?xml version="1.0"?>\r\n'
            '<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/">'
            f'<s:Body><u:{action} xmlns:u="{SERVICE}:1">{args}</u:{action}></s:Body></s:Envelope>\r\n')
    req = (f"POST {path} HTTP/1.1\r\nHOST: {host}:{port}\r\n"
           'CONTENT-TYPE: text/xml; charset="utf-8"\r\n'
           f'SOAPACTION: "{SERVICE}:1#{action}"\r\n'
           f"CONTENT-LENGTH: {len(body)}\r\n\r\n{body}").encode()
    status, _, _, reply = L.parse_http_response(L.http_request(lab, host, port, req, timeout=15))
    return status, reply.decode()


def element(xml, name):
    m = re.search(f"<{name}>(.*?)</{name}>", xml, re.S)
    return m.group(1) if m else None


class EventSink(http.server.BaseHTTPRequestHandler):
    events = []
    arrived = threading.Condition()

    def do_NOTIFY(self):  # noqa: N802 (HTTP method name)
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with EventSink.arrived:
            EventSink.events.append((self.headers.get("SEQ"), body.decode()))
            EventSink.arrived.notify_all()
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def wait_event(count, timeout=10):
    with EventSink.arrived:
        EventSink.arrived.wait_for(lambda: len(EventSink.events) >= count, timeout)
        return EventSink.events[count - 1] if len(EventSink.events) >= count else None


def ssdp_lines(data):
    text = data.decode(errors="replace")
    fields = dict((k.strip().upper(), v.strip()) for k, _, v in
                  (line.partition(":") for line in text.split("\r\n")[1:] if ":" in line))
    return text.split("\r\n")[0], fields


RELAY_TYPES = {2: "PutMessage", 3: "GetDeviceInfo"}


def run_shown(title, ap, er, words):
    """One registration run: the wpa_cli command, the messages that crossed
    the relay, the registrar's events; returns the run."""
    say(title)
    print(f"   $ wpa_cli -p {er.ctrl_dir} -i {er.host.ifname} {' '.join(words)}")
    mark = len(er.events)
    run = R.run(ap, [(er, words)])[0]
    print("   on the relay (-> to the stand-in, <- its answer):")
    for m in run.messages:
        arrow = "->" if m.dir == "in" else "<-"
        print(f"     {arrow} type {m.type} {RELAY_TYPES.get(m.type, ''):13} {m.name or '(empty)':8} {m.len:4} bytes")
    for line in run.closing:
        print(f"   stand-in: {line}")
    print("   registrar events:")
    for ev in er.events[mark:]:
        print(f"     {ev.name} {ev.text}".rstrip())
    print(f"   wpa_cli command to {run.end.name}: {run.seconds * 1000:.1f} ms")
    return run


def registration(lab, router):
    """wpa_supplicant's External Registrar learns and configures the access
    point through the daemon."""
    say("the WPS process becomes the access point's side: wps-standin ap")
    ap = R.AccessPoint(lab, PIN, **AP_SETTINGS)
    print("   $ wps-standin " + " ".join(ap.argv[1:]))
    ap.start()
    show(ap.stdout)
    er = R.Registrar(lab, lab.host(0, 1), name="demo-registrar")
    try:
        say("wpa_supplicant's External Registrar starts on the client and finds the access point")
        er.start()
        print(f"   $ wpa_supplicant -D wired -i {er.host.ifname} -c {er.dir}/wpa_supplicant.conf")
        print(f"   $ wpa_cli -p {er.ctrl_dir} -i {er.host.ifname} wps_er_start {router}")
        mark = er.start_er(router)
        ev = er.wait_event("WPS-ER-AP-ADD", mark, timeout=R.DISCOVERY_TIMEOUT)
        print(f"   event {ev.name} {ev.text}")
        uuid = ev.text.split()[0]

        run_shown("the registrar learns the access point's settings with its PIN", ap, er,
                  ["wps_er_learn", uuid, PIN])
        n = NEW_SETTINGS
        run_shown("the registrar configures new settings", ap, er,
                  ["wps_er_config", uuid, PIN, n["ssid"], n["auth"].upper(), n["encr"].upper(), n["key"]])
        run_shown("the registrar learns again: the new settings", ap, er, ["wps_er_learn", uuid, PIN])
    finally:
        er.stop()
        ap.stop()


def main():
    wps = L.find_binary("wps-standin")
    nvram = {"os_name": "zavupnp", "os_version": "1.0"}
    with L.Lab(lans=1, nvram=nvram) as lab:
        router, client = lab.router_ip(0), lab.client_ip(0)
        say("lab")
        print(f"   router namespace {lab.router_ns}: lan0 {router}/24, MAC {lab.lan(0).mac}")
        print(f"   client namespace {lab.client_ns}: c0 {client}/24 (the registrar)")

        say("NVRAM settings the daemon reads")
        show(subprocess.run(L.target_argv([L.find_binary("nvram"), "show"]), env={"NVRAM_FILE": lab.nvram_file},
                            capture_output=True, text=True).stdout)

        say("daemon starts")
        daemon = lab.start_daemon()
        show(daemon.stdout)
        for s in lab.router_sockets():
            print(f"   {s.proto} {s.local_ip}:{s.local_port}")

        say("stand-in WPS process serving the relay of LAN 0")
        wps_log = os.path.join(lab.dir, "wps.log")
        wps_out = open(wps_log, "w")
        device_info = b"M1 device info from the WPS process"
        serve = lab.popen_in_router([wps, "serve", "-i", "0", "--answer", "2=echo",
                                     "--answer", f"3=hex:{device_info.hex()}", "--timeout", "120"],
                                    stdout=wps_out, stderr=subprocess.STDOUT)
        L.wait_until(lambda: "ready" in open(wps_log).read(), 10)
        show(open(wps_log).read())

        # The registrar listens for SSDP in the client namespace.
        listener = lab.client_socket(socket.AF_INET, socket.SOCK_DGRAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("0.0.0.0", 1900))
        mreq = socket.inet_aton("239.255.255.250") + socket.inet_aton(client)
        listener.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
        listener.settimeout(3)

        say("WPS process attaches WFADevice to LAN 0: alive messages on the LAN")
        lab.run_in_router([wps, "attach", "-i", "0"])
        for _ in range(4):
            try:
                data, _ = listener.recvfrom(8192)
            except socket.timeout:
                break
            first, f = ssdp_lines(data)
            print(f"   {first}  NTS={f.get('NTS')}  NT={f.get('NT')}")

        say("registrar searches: M-SEARCH ssdp:all")
        search = lab.client_socket(socket.AF_INET, socket.SOCK_DGRAM)
        search.bind((client, 0))
        search.settimeout(2)
        search.sendto(b'M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: "ssdp:discover"\r\n'
                      b"MX: 1\r\nST: ssdp:all\r\n\r\n", ("239.255.255.250", 1900))
        location = None
        while True:
            try:
                data, peer = search.recvfrom(8192)
            except socket.timeout:
                break
            first, f = ssdp_lines(data)
            print(f"   {first} from {peer[0]}  ST={f.get('ST')}")
            location = location or f.get("LOCATION")
        if not location:
            raise SystemExit("demo: no search response")
        print(f"   Location: {location}")

        m = re.match(r"http://([\d.]+):?(\d*)(/.*)", location)
        host, port, path = m.group(1), int(m.group(2) or 80), m.group(3)

        say(f"registrar reads the descriptions from {host}:{port}")
        status, _, headers, body = L.parse_http_response(
            L.http_request(lab, host, port, f"GET {path} HTTP/1.1\r\nHOST: {host}:{port}\r\n\r\n".encode()))
        desc = body.decode()
        print(f"   GET {path}: {status}, {L.header(headers, 'content-length')} bytes")
        for name in ("deviceType", "friendlyName", "UDN", "SCPDURL", "controlURL", "eventSubURL"):
            print(f"     {name}: {element(desc, name)}")
        scpd_path, control, event = element(desc, "SCPDURL"), element(desc, "controlURL"), element(desc, "eventSubURL")
        status, _, headers, body = L.parse_http_response(
            L.http_request(lab, host, port, f"GET {scpd_path} HTTP/1.1\r\nHOST: {host}\r\n\r\n".encode()))
        actions = re.findall(r"<action>\s*<name>(\w+)</name>", body.decode())
        print(f"   GET {scpd_path}: {status}, {len(body)} bytes, {len(actions)} actions: {' '.join(actions)}")

        say("registrar subscribes to WFAWLANConfig events")
        with lab.in_client():
            sink = http.server.HTTPServer((client, EVENT_PORT), EventSink)
        threading.Thread(target=sink.serve_forever, daemon=True).start()
        req = (f"SUBSCRIBE {event} HTTP/1.1\r\nHOST: {host}:{port}\r\n"
               f"CALLBACK: <http://{client}:{EVENT_PORT}/wps>\r\nNT: upnp:event\r\nTIMEOUT: Second-1800\r\n\r\n")
        status, _, headers, _ = L.parse_http_response(L.http_request(lab, host, port, req.encode()))
        sid = L.header(headers, "sid")
        print(f"   SUBSCRIBE: {status}, SID {sid}, Timeout {L.header(headers, 'timeout')}")
        ev = wait_event(1)
        if ev:
            print(f"   initial event, SEQ {ev[0]}:")
            for name, value in re.findall(r"<e:property><e:(\w+)>(.*?)</e:\1></e:property>", ev[1]):
                print(f"     {name} = {value!r}")
        # The reply ends before the initial event; the daemon publishes the
        # count after it, and serves the next request once it has.
        L.http_request(lab, host, port, f"GET {scpd_path} HTTP/1.1\r\nHOST: {host}\r\n\r\n".encode())
        print(f"   NVRAM lan_upnp_wfa_subc_num = {lab.nvram_get('lan_upnp_wfa_subc_num')}")

        say("registrar calls GetDeviceInfo: relayed to the WPS process")
        status, reply = soap(lab, host, port, control, "GetDeviceInfo")
        info = element(reply, "NewDeviceInfo") or ""
        print(f"   {status}: NewDeviceInfo {info!r} = {base64.b64decode(info)!r}")

        say("registrar calls PutMessage: the WPS process echoes the message")
        m2 = b"M2 from the registrar"
        status, reply = soap(lab, host, port, control, "PutMessage",
                             f"<NewInMessage>{base64.b64encode(m2).decode()}</NewInMessage>")
        out = element(reply, "NewOutMessage") or ""
        print(f"   {status}: NewOutMessage {out!r} = {base64.b64decode(out)!r}")

        say("what the WPS process received")
        show("\n".join(line for line in open(wps_log).read().splitlines() if line.startswith(("recv", "sent"))))

        say("WPS process posts a WLANEvent: the subscriber is notified")
        event_bytes = b"\x02" + b"M3 for the registrar"
        lab.run_in_router([wps, "notify", "-i", "0", "*", "--wlan-event-hex", event_bytes.hex()])
        ev = wait_event(2)
        if ev:
            print(f"   event, SEQ {ev[0]}:")
            for name, value in re.findall(r"<e:property><e:(\w+)>(.*?)</e:\1></e:property>", ev[1]):
                print(f"     {name} = {value!r} = {base64.b64decode(value)!r}")

        say("registrar unsubscribes")
        req = f"UNSUBSCRIBE {event} HTTP/1.1\r\nHOST: {host}:{port}\r\nSID: {sid}\r\n\r\n"
        status, _, _, _ = L.parse_http_response(L.http_request(lab, host, port, req.encode()))
        print(f"   UNSUBSCRIBE: {status}; NVRAM lan_upnp_wfa_subc_num = {lab.nvram_get('lan_upnp_wfa_subc_num')}")
        sink.shutdown()
        serve.terminate()
        serve.wait(5)
        wps_out.close()

        registration(lab, router)

        say("WPS process detaches the device")
        lab.run_in_router([wps, "detach", "-i", "0"])
        byebye = 0
        while True:
            try:
                data, _ = listener.recvfrom(8192)
            except socket.timeout:
                break
            byebye += b"ssdp:byebye" in data
        print(f"   {byebye} byebye messages")

        say("daemon stops")
        print(f"   exit status {daemon.stop()}")
    print("\ndemo done; the lab is removed")


if __name__ == "__main__":
    main()
