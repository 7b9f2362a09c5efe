#!/usr/bin/python3
"""Publishes numbered QoS 1 messages with the Eclipse Paho Python client and
says which ones the broker acknowledged.

  paho_qos1.py --port N --user U --password P --protocol 3.1.1|5
               --count N [--inflight N] [--progress N] [--timeout S] TOPIC

Message i (0 <= i < count) is {"q":i}. All of them are handed to Paho at
once; Paho keeps --inflight (20) unacknowledged and, when the connection is
lost, connects again on its own (every 0.1 to 1 s) and sends again the ones
without a PUBACK. Each PUBACK prints "acked i"; once --progress of them have
come, "progress N" is printed as well. Exits 0 once every message has its
PUBACK, printing "done"; 1 with a message on stderr at --timeout.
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
    parser.add_argument("--count", type=int, required=True)
    parser.add_argument("--inflight", type=int, default=20)
    parser.add_argument("--progress", type=int, default=0)
    parser.add_argument("--timeout", type=float, default=60.0)
    parser.add_argument("topic")
    args = parser.parse_args()

    v5 = args.protocol == "5"
    client = mqtt.Client(client_id="paho-qos1",
                         protocol=mqtt.MQTTv5 if v5 else mqtt.MQTTv311)
    client.username_pw_set(args.user, args.password)
    client.max_inflight_messages_set(args.inflight)
    client.max_queued_messages_set(0)
    client.reconnect_delay_set(min_delay=0.1, max_delay=1)

    if args.count >= 65535:
        print("paho_qos1: --count must stay below 65535", file=sys.stderr)
        sys.exit(1)
    # Paho numbers its messages 1, 2, ... in the order they are handed over,
    # so message i has mid i + 1. Our lock is never held while Paho's are:
    # Paho calls on_publish holding its own.
    lock = threading.Lock()
    all_acked = threading.Event()
    acked = set()

    def on_publish(_client, _userdata, mid):
        with lock:
            i = mid - 1
            if i in acked:
                return
            acked.add(i)
            print("acked %d" % i, flush=True)
            if len(acked) == args.progress:
                print("progress %d" % len(acked), flush=True)
            if len(acked) == args.count:
                all_acked.set()

    client.on_publish = on_publish
    client.connect(args.host, args.port, keepalive=30)
    client.loop_start()
    for i in range(args.count):
        info = client.publish(args.topic, '{"q":%d}' % i, qos=1)
        if info.mid != i + 1:
            print("paho_qos1: message %d got mid %d" % (i, info.mid), file=sys.stderr)
            sys.exit(1)
    if not all_acked.wait(args.timeout):
        with lock:
            print("paho_qos1: %d of %d acknowledged within %s s"
                  % (len(acked), args.count, args.timeout), file=sys.stderr)
        sys.exit(1)
    client.disconnect()
    client.loop_stop()
    print("done", flush=True)


if __name__ == "__main__":
    main()
