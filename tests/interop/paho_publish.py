#!/usr/bin/python3
"""Publishes messages to an MQTT broker with the Eclipse Paho Python client.

  paho_publish.py --host H --port N --user U --password P --protocol 3.1.1|5
                  [--cafile PEM] [--topic-alias N] [--keepalive S]
                  [--interval S] [--timeout S] TOPIC MESSAGE...

Every MESSAGE goes out at QoS 0, in order, on one connection, --interval
seconds apart (0 by default), while Paho's network loop keeps the connection
alive with PINGREQ every --keepalive seconds (60 by default) of silence from
the broker. With --topic-alias (MQTT 5 only) the first PUBLISH carries TOPIC
and the alias, and every later one an empty topic and the alias alone. With
--cafile the connection is TLS, verified against that file. Prints
"pingresp N", the PINGRESPs received. Exits 0 once everything is written and
the client has disconnected; 1 with a message on stderr otherwise, also when
the connection was lost on the way (Paho takes a PINGREQ left unanswered for
a lost connection).
"""

import argparse
import sys
import threading
import time

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties


def fail(why):
    print("paho_publish: " + why, file=sys.stderr)
    sys.exit(1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--protocol", choices=["3.1.1", "5"], required=True)
    parser.add_argument("--cafile")
    parser.add_argument("--topic-alias", type=int)
    parser.add_argument("--keepalive", type=int, default=60)
    parser.add_argument("--interval", type=float, default=0.0)
    parser.add_argument("--timeout", type=float, default=10.0)
    parser.add_argument("topic")
    parser.add_argument("messages", nargs="+")
    args = parser.parse_args()

    v5 = args.protocol == "5"
    if args.topic_alias is not None and not v5:
        fail("--topic-alias needs --protocol 5")

    client = mqtt.Client(client_id="paho-interop",
                         protocol=mqtt.MQTTv5 if v5 else mqtt.MQTTv311)
    client.username_pw_set(args.user, args.password)
    if args.cafile:
        client.tls_set(ca_certs=args.cafile)

    connected = threading.Event()
    outcome = {}
    state = {"pingresp": 0, "lost": 0, "leaving": False}

    # on_connect has a different arity per protocol; *rest takes both.
    def on_connect(_client, _userdata, _flags, rc, *rest):
        outcome["rc"] = rc
        connected.set()

    def on_disconnect(_client, _userdata, rc, *rest):
        outcome.setdefault("rc", rc)
        if not state["leaving"]:
            state["lost"] += 1
        connected.set()

    def on_log(_client, _userdata, _level, text):
        if text.startswith("Received PINGRESP"):
            state["pingresp"] += 1

    client.on_connect = on_connect
    client.on_disconnect = on_disconnect
    client.on_log = on_log
    try:
        client.connect(args.host, args.port, keepalive=args.keepalive)
    except OSError as err:
        fail("connect: %s" % err)
    client.loop_start()
    try:
        if not connected.wait(args.timeout):
            fail("no CONNACK within %g s" % args.timeout)
        if outcome["rc"] != 0:
            fail("connection refused: %s" % outcome["rc"])
        for index, message in enumerate(args.messages):
            if index > 0 and args.interval > 0:
                # A steady publisher: paced, not waiting for anything.
                time.sleep(args.interval)
            if state["lost"]:
                fail("the connection was lost before message %d" % (index + 1))
            topic = args.topic
            properties = None
            if v5:
                properties = Properties(PacketTypes.PUBLISH)
                if args.topic_alias is not None:
                    properties.TopicAlias = args.topic_alias
                    if index > 0:
                        topic = ""
            info = client.publish(topic, message.encode("utf-8"), qos=0,
                                  properties=properties)
            if info.rc != mqtt.MQTT_ERR_SUCCESS:
                fail("publish: %s" % mqtt.error_string(info.rc))
            info.wait_for_publish(args.timeout)
            if not info.is_published():
                fail("message %d not written within %g s" % (index + 1, args.timeout))
        if state["lost"]:
            fail("the connection was lost %d time(s)" % state["lost"])
        state["leaving"] = True
        client.disconnect()
    finally:
        client.loop_stop()
    print("pingresp %d" % state["pingresp"], flush=True)


if __name__ == "__main__":
    main()
