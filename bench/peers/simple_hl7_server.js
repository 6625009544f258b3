// The MLLP listener of npm's simple-hl7 3.3.0, acknowledging every message:
// the peer that round trips are compared with. Listens on 127.0.0.1, port 0,
// and prints "port N" once listening. Usage: node simple_hl7_server.js
const hl7 = require('simple-hl7');

const app = hl7.tcp();
app.use((req, res) => res.end());
const server = app.start(0);
server.server.on('listening', () => console.log(`port ${server.server.address().port}`));
