// Parses each file named on the command line with npm's simple-hl7 3.3.0
// (its Parser's parse of a string, the text already in memory) and prints
// "<file> <messages per second>", the best of ten runs of half a
// second each. A file whose MSH-18 says UTF-8 is read as UTF-8, any other
// as ISO 8859-1, so that the string has the message's characters.
// Usage: node simple_hl7_parse.js FILE...
const fs = require('fs');
const hl7 = require('simple-hl7');

const kRuns = 10;
const kRunSeconds = 0.5;

for (const file of process.argv.slice(2)) {
  const bytes = fs.readFileSync(file);
  const text = bytes.toString(bytes.includes('UNICODE UTF-8') ? 'utf8' : 'latin1');
  const parser = new hl7.Parser();
  let sink = 0;
  let best = 0;
  for (let run = 0; run < kRuns; ++run) {
    let n = 0;
    const start = process.hrtime.bigint();
    let elapsed = 0;
    do {
      sink += parser.parse(text).segments.length;
      ++n;
      elapsed = Number(process.hrtime.bigint() - start) / 1e9;
    } while (elapsed < kRunSeconds);
    best = Math.max(best, n / elapsed);
  }
  if (sink === 0) throw new Error('nothing parsed');
  console.log(`${file} ${best.toFixed(1)}`);
}
