#!/usr/bin/python3
"""Publishes messages to an MQTT broker with the Eclipse Paho Python client.

  paho_publish.py --host H --port N --user U --password P --protocol 3.1.1|5
                  [--cafile PEM] [--topic-alias N] [--timeout S] TOPIC MESSAGE...

Every MESSAGE goes out at QoS 0, in order, on one connection. With
--topic-alias (MQTT 5 only) the first PUBLISH carries TOPIC and the alias, and
every later one an empty topic and the alias alone. With --cafile the
connection is TLS, verified against that file. Exits 0 once everything is
written and the client has disconnected; 1 with a message on stderr otherwise.
"""

import argparse
import sys
import threading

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

    # on_connect has a different arity per protocol; *rest takes both.
    def on_connect(_client, _userdata, _flags, rc, *rest):
        outcome["rc"] = rc
        connected.set()

    def on_disconnect(_client, _userdata, rc, *rest):
        outcome.setdefault("rc", rc)
        connected.set()

    client.on_connect = on_connect
    client.on_disconnect = on_disconnect
    try:
        client.connect(args.host, args.port, keepalive=60)
    except OSError as err:
        fail("connect: %s" % err)
    client.loop_start()
    try:
        if not connected.wait(args.timeout):
            fail("no CONNACK within %g s" % args.timeout)
        if outcome["rc"] != 0:
            fail("connection refused: %s" % outcome["rc"])
        for index, message in enumerate(args.messages):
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
        client.disconnect()
    finally:
        client.loop_stop()


if __name__ == "__main__":
    main()
