// Reads [{text, separator, trim}] as JSON on standard input and writes, for
// each, the first record as the npm csv-parse package reads it with
// relax_quotes, or {error}.
const path = require('path');
const { parse } = require(path.join(process.env.SKERRY_NPM_DIR, 'node_modules', 'csv-parse', 'dist', 'cjs', 'sync.cjs'));

let input = '';
process.stdin.on('data', (d) => { input += d; });
process.stdin.on('end', () => {
  const out = JSON.parse(input).map((c) => {
    try {
      const records = parse(c.text, {
        delimiter: c.separator,
        relax_quotes: true,
        relax_column_count: true,
        skip_empty_lines: true,
        ltrim: c.trim,
      });
      return records.length ? { fields: records[0] } : { error: 'no record' };
    } catch (e) {
      return { error: String(e.code || e.message) };
    }
  });
  process.stdout.write(JSON.stringify(out));
});
