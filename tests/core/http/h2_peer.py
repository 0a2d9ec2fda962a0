#!/usr/bin/env python3
"""An HTTP/2 server over TLS (ALPN "h2") on 127.0.0.1 for the tests, with the
ways a server can turn requests away. Usage: h2_peer.py MODE CERT KEY
Prints "port N" once it listens; serves until it is stopped. A client that
does not ask for h2 (ALPN) is answered 200 "ok" over HTTP/1.1 in every mode.

MODE:
  answer       200 "ok" to every request
  slow         the same, each answer 2 s after the request's body arrived
  refuse       every stream reset with REFUSED_STREAM as its headers arrive
  goaway       every connection closed with GOAWAY (last stream id 0) as the
               first request arrives: none of its streams was processed
  zero-window  the first request answered, then a flow-control window of 0:
               no body byte of a later one may be sent
  no-streams   the first request answered, then no concurrent stream allowed
"""
import socket
import ssl
import sys
import threading
import time

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions
import h2.settings

REFUSED = h2.errors.ErrorCodes.REFUSED_STREAM
Setting = h2.settings.SettingCodes


def settings_of(mode):
    if mode == "zero-window":
        return {Setting.INITIAL_WINDOW_SIZE: 0}
    if mode == "no-streams":
        return {Setting.MAX_CONCURRENT_STREAMS: 0}
    return {}


def serve(sock, mode):
    config = h2.config.H2Configuration(client_side=False, validate_inbound_headers=False)
    conn = h2.connection.H2Connection(config=config)
    conn.initiate_connection()
    # The first request is served under the defaults; the mode's settings go
    # out just before its answer, so the client knows them before its next.
    restricted = False
    sock.sendall(conn.data_to_send())
    try:
        while True:
            data = sock.recv(65536)
            if not data:
                return
            if conn.state_machine.state == h2.connection.ConnectionState.CLOSED:
                continue  # after a GOAWAY: read until the client closes
            try:
                events = conn.receive_data(data)
            except h2.exceptions.TooManyStreamsError:
                # A stream beyond the limit: h2 has already answered it.
                sock.sendall(conn.data_to_send())
                continue
            for event in events:
                if isinstance(event, h2.events.RequestReceived):
                    sid = event.stream_id
                    if mode == "refuse":
                        conn.reset_stream(sid, error_code=REFUSED)
                    elif mode == "goaway":
                        # The connection stays open until the client closes
                        # it, as a server shutting down gracefully does.
                        conn.close_connection(error_code=0, last_stream_id=0)
                elif isinstance(event, h2.events.DataReceived):
                    if event.flow_controlled_length:
                        conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                elif isinstance(event, h2.events.StreamEnded) and mode not in ("refuse", "goaway"):
                    sid = event.stream_id
                    if mode == "slow":
                        time.sleep(2)
                    if settings_of(mode) and not restricted:
                        conn.update_settings(settings_of(mode))
                        restricted = True
                    conn.send_headers(sid, [(":status", "200"), ("content-length", "2")])
                    conn.send_data(sid, b"ok", end_stream=True)
            pending = conn.data_to_send()
            if pending:
                sock.sendall(pending)
    except (OSError, h2.exceptions.ProtocolError):
        return
    finally:
        sock.close()


def serve_http11(sock):
    """A client that did not ask for h2 gets 200 "ok" over HTTP/1.1."""
    data = b""
    try:
        while True:
            while b"\r\n\r\n" not in data:
                chunk = sock.recv(65536)
                if not chunk:
                    return
                data += chunk
            head, _, data = data.partition(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value.strip())
            while len(data) < length:
                chunk = sock.recv(65536)
                if not chunk:
                    return
                data += chunk
            data = data[length:]
            sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
    except OSError:
        return
    finally:
        sock.close()


def main():
    mode, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.set_alpn_protocols(["h2", "http/1.1"])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print("port %d" % listener.getsockname()[1], flush=True)
    while True:
        client, _ = listener.accept()

        def run(client=client):
            try:
                tls = context.wrap_socket(client, server_side=True)
            except (OSError, ssl.SSLError):
                client.close()
                return
            if tls.selected_alpn_protocol() == "h2":
                serve(tls, mode)
            else:
                serve_http11(tls)

        threading.Thread(target=run, daemon=True).start()


if __name__ == "__main__":
    main()
