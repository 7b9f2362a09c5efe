#!/usr/bin/python3
"""Many Eclipse Paho clients publishing through a load balancer.

  paho_failover.py --port N --user U --password P [--clients 8] [--interval S] [--qos Q]

Client i (client id "failover-i") publishes {"c":i,"n":n} at QoS Q (0 by
default) on "plant/failover" every --interval seconds (0.05 by default)
while it is connected, and Paho reconnects it when its connection is lost
(and, at QoS 1, sends again what was not acknowledged). Prints "connect i"
each time client i is connected (CONNACK accepted) and "lost i" each time
its connection ends. Runs until its standard input ends, then disconnects
every client, prints "published i n" for each (the last n it published, -1
for none) and, at QoS 1, "acked i n" for each message whose PUBACK came, and
exits 0.
"""

import argparse
import json
import sys
import threading
import time

import paho.mqtt.client as mqtt

lock = threading.Lock()


def say(text):
    with lock:
        print(text, flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--interval", type=float, default=0.05)
    parser.add_argument("--qos", type=int, default=0, choices=(0, 1))
    args = parser.parse_args()

    stop = threading.Event()
    clients = []
    last = [-1] * args.clients
    connected = [threading.Event() for _ in range(args.clients)]
    # Matched at the end: a PUBACK may come before publish() has returned.
    sent = [dict() for _ in range(args.clients)]  # mid -> n
    acked = [set() for _ in range(args.clients)]  # mids

    for i in range(args.clients):
        c = mqtt.Client(client_id="failover-%d" % i, protocol=mqtt.MQTTv311)
        c.username_pw_set(args.user, args.password)
        c.reconnect_delay_set(min_delay=0.1, max_delay=1)

        def on_connect(client, userdata, flags, rc, i=i):
            if rc == 0:
                connected[i].set()
                say("connect %d" % i)

        def on_disconnect(client, userdata, rc, i=i):
            connected[i].clear()
            say("lost %d" % i)

        def on_publish(client, userdata, mid, i=i):
            with lock:
                acked[i].add(mid)

        c.on_connect = on_connect
        c.on_disconnect = on_disconnect
        c.on_publish = on_publish
        c.connect_async(args.host, args.port, keepalive=30)
        c.loop_start()
        clients.append(c)

    def publish(i):
        n = 0
        while not stop.is_set():
            if connected[i].wait(0.2) and not stop.is_set():
                payload = json.dumps({"c": i, "n": n}, separators=(",", ":"))
                info = clients[i].publish("plant/failover", payload, qos=args.qos)
                if info.rc == mqtt.MQTT_ERR_SUCCESS:
                    with lock:
                        sent[i][info.mid] = n
                    last[i] = n
                    n += 1
                # The load's pace, not a wait for anything.
                stop.wait(args.interval)

    workers = [threading.Thread(target=publish, args=(i,)) for i in range(args.clients)]
    for w in workers:
        w.start()
    sys.stdin.read()
    stop.set()
    for w in workers:
        w.join()
    for i, c in enumerate(clients):
        c.disconnect()
        c.loop_stop()
        say("published %d %d" % (i, last[i]))
        if args.qos == 1:
            for mid in sorted(acked[i]):
                if mid in sent[i]:
                    say("acked %d %d" % (i, sent[i][mid]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
