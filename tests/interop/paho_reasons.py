#!/usr/bin/python3
"""Connects with Eclipse Paho (Python), publishes one message, and prints the
reasons Paho hands to its callbacks, as an application would show them.

  paho_reasons.py --port N --user U --password P --protocol 3.1.1|5
                  [--qos 0|1|2] [--timeout S] TOPIC MESSAGE

Prints "connect: TEXT" from on_connect and "disconnect: TEXT" from
on_disconnect: for MQTT 3.1.1 connack_string(rc) and error_string(rc), for
MQTT 5 the reason code's name. An exception in Paho's network thread shows
on stderr as Python prints it. Exits 0 once disconnected, 1 at the time-out.
"""

import argparse
import sys
import threading

import paho.mqtt.client as mqtt


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--protocol", choices=["3.1.1", "5"], required=True)
    parser.add_argument("--qos", type=int, choices=[0, 1, 2], default=0)
    parser.add_argument("--timeout", type=float, default=5.0)
    parser.add_argument("topic")
    parser.add_argument("message")
    args = parser.parse_args()

    v5 = args.protocol == "5"
    client = mqtt.Client(client_id="paho-reasons",
                         protocol=mqtt.MQTTv5 if v5 else mqtt.MQTTv311)
    client.username_pw_set(args.user, args.password)
    ended = threading.Event()

    # The reason is an int for 3.1.1 and a ReasonCodes (or an int for a
    # client-side error) for 5; *rest takes both callback arities.
    def on_connect(_client, _userdata, _flags, rc, *rest):
        text = str(rc) if v5 else mqtt.connack_string(rc)
        print("connect: " + text, flush=True)
        if rc == 0:
            client.publish(args.topic, args.message.encode("utf-8"), qos=args.qos)
            if args.qos == 0:
                client.disconnect()

    def on_disconnect(_client, _userdata, rc, *rest):
        text = str(rc) if v5 and not isinstance(rc, int) else mqtt.error_string(rc)
        print("disconnect: " + text, flush=True)
        ended.set()

    client.on_connect = on_connect
    client.on_disconnect = on_disconnect
    try:
        client.connect(args.host, args.port, keepalive=60)
    except OSError as err:
        print("connect failed: %s" % err, file=sys.stderr)
        sys.exit(1)
    client.loop_start()
    try:
        if not ended.wait(args.timeout):
            print("no disconnect within %g s" % args.timeout, file=sys.stderr)
            sys.exit(1)
    finally:
        client.loop_stop()


if __name__ == "__main__":
    main()
