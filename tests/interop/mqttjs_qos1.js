// Publishes numbered QoS 1 messages with MQTT.js and says which ones the
// broker acknowledged.
//
//   node mqttjs_qos1.js --port N --user U --password P --protocol 3.1.1|5
//        --count N [--inflight N] [--progress N] [--timeout S] TOPIC
//
// Message i (0 <= i < count) is {"q":i}. At most --inflight (20) go
// unacknowledged at a time; when the connection is lost MQTT.js connects
// again on its own (every 100 ms) and sends again, from its outgoing store,
// the ones without a PUBACK. Each PUBACK prints "acked i"; once --progress of
// them have come, "progress N" is printed as well. Exits 0 once every
// message has its PUBACK, printing "done"; 1 with a message on stderr at
// --timeout.
'use strict';

const mqtt = require('mqtt');

function fail(why) {
  process.stderr.write(`mqttjs_qos1: ${why}\n`);
  process.exit(1);
}

function parseArgs(argv) {
  const options = { host: '127.0.0.1', inflight: 20, progress: 0, timeout: 60, positional: [] };
  const valued = new Set(['--host', '--port', '--user', '--password', '--protocol', '--count',
    '--inflight', '--progress', '--timeout']);
  for (let i = 0; i < argv.length; ++i) {
    const arg = argv[i];
    if (valued.has(arg)) {
      if (i + 1 >= argv.length) fail(`missing value for ${arg}`);
      options[arg.slice(2)] = argv[++i];
    } else if (arg.startsWith('--')) {
      fail(`unknown option ${arg}`);
    } else {
      options.positional.push(arg);
    }
  }
  if (!options.port || options.user === undefined || options.password === undefined ||
      options.count === undefined) {
    fail('--port, --user, --password and --count are required');
  }
  if (options.protocol !== '3.1.1' && options.protocol !== '5') fail('--protocol is 3.1.1 or 5');
  if (options.positional.length !== 1) fail('need one topic');
  return options;
}

function main() {
  const options = parseArgs(process.argv.slice(2));
  const [topic] = options.positional;
  const count = Number(options.count);
  const inflight = Number(options.inflight);
  const progress = Number(options.progress);
  setTimeout(() => fail(`${acked.size} of ${count} acknowledged within ${options.timeout} s`),
    Number(options.timeout) * 1000).unref();

  const client = mqtt.connect(`mqtt://${options.host}:${options.port}`, {
    protocolVersion: options.protocol === '5' ? 5 : 4,
    clientId: 'mqttjs-qos1',
    username: options.user,
    password: options.password,
    reconnectPeriod: 100,
    connectTimeout: 5000,
    // Messages handed over while the connection is down wait for the next.
    queueQoSZero: false,
  });
  client.on('error', () => {});  // a lost broker: MQTT.js connects again

  const acked = new Set();
  let next = 0;
  let outstanding = 0;
  const record = (i) => {
    if (acked.has(i)) return;
    acked.add(i);
    process.stdout.write(`acked ${i}\n`);
    if (acked.size === progress) process.stdout.write(`progress ${acked.size}\n`);
    if (acked.size === count) {
      process.stdout.write('done\n');
      client.end(false, {}, () => process.exit(0));
    }
  };
  const send = (i) => {
    client.publish(topic, `{"q":${i}}`, { qos: 1 }, (err) => {
      // Not taken (the client was closing): handed over again.
      if (err) return send(i);
      outstanding -= 1;
      record(i);
      publishNext();
    });
  };
  const publishNext = () => {
    while (outstanding < inflight && next < count) {
      outstanding += 1;
      send(next++);
    }
  };
  client.once('connect', publishNext);
}

main();
