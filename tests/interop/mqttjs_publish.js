// Publishes messages to an MQTT broker with MQTT.js.
//
//   node mqttjs_publish.js --host H --port N --user U --password P
//        --protocol 3.1.1|5 [--cafile PEM] [--topic-alias N] [--timeout S]
//        TOPIC MESSAGE...
//
// Every MESSAGE goes out at QoS 0, in order, on one connection. With
// --topic-alias (MQTT 5 only) the first PUBLISH carries TOPIC and the alias,
// and every later one an empty topic and the alias alone; MQTT.js itself
// refuses an alias above the Topic Alias Maximum the server's CONNACK gave
// (or any alias when it gave none). With --cafile the connection is TLS,
// verified against that file. The mqtt package is
// looked up the usual way; NODE_PATH points at an installed node_modules.
// Exits 0 once everything is written and the client has disconnected; 1 with
// a message on stderr otherwise.
'use strict';

const fs = require('fs');
const mqtt = require('mqtt');

function fail(why) {
  process.stderr.write(`mqttjs_publish: ${why}\n`);
  process.exit(1);
}

function parseArgs(argv) {
  const options = { host: '127.0.0.1', timeout: 10, positional: [] };
  const valued = new Set(['--host', '--port', '--user', '--password', '--protocol', '--cafile',
    '--topic-alias', '--timeout']);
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
  if (!options.port || options.user === undefined || options.password === undefined) {
    fail('--port, --user and --password are required');
  }
  if (options.protocol !== '3.1.1' && options.protocol !== '5') fail('--protocol is 3.1.1 or 5');
  if (options.positional.length < 2) fail('need a topic and at least one message');
  if (options['topic-alias'] !== undefined && options.protocol !== '5') {
    fail('--topic-alias needs --protocol 5');
  }
  return options;
}

async function main() {
  const options = parseArgs(process.argv.slice(2));
  const [topic, ...messages] = options.positional;
  const timeoutMs = Number(options.timeout) * 1000;
  setTimeout(() => fail(`not done within ${options.timeout} s`), timeoutMs).unref();

  const url = `${options.cafile ? 'mqtts' : 'mqtt'}://${options.host}:${options.port}`;
  const client = mqtt.connect(url, {
    protocolVersion: options.protocol === '5' ? 5 : 4,
    clientId: 'mqttjs-interop',
    username: options.user,
    password: options.password,
    reconnectPeriod: 0,
    connectTimeout: timeoutMs,
    ca: options.cafile ? fs.readFileSync(options.cafile) : undefined,
    rejectUnauthorized: true,
  });
  let finished = false;
  client.on('error', (err) => fail(err.message));
  client.on('close', () => {
    if (!finished) fail('the connection closed before all messages were sent');
  });
  await new Promise((resolve) => client.once('connect', resolve));
  const alias = options['topic-alias'] === undefined ? undefined : Number(options['topic-alias']);
  for (const [index, message] of messages.entries()) {
    const publishOptions = { qos: 0 };
    let publishTopic = topic;
    if (alias !== undefined) {
      publishOptions.properties = { topicAlias: alias };
      if (index > 0) publishTopic = '';
    }
    await client.publishAsync(publishTopic, Buffer.from(message, 'utf8'), publishOptions);
  }
  finished = true;
  await client.endAsync();
}

main().then(
  () => process.exit(0),
  (err) => fail(err && err.message ? err.message : String(err)),
);
