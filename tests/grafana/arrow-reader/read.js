// Reads Arrow IPC files with the apache-arrow package (a reader we did not write) and prints
// what it found as one JSON document: per file the format, batches, schema metadata, every
// field's name, type, nullability and metadata, and every value (64-bit integers as decimal
// strings so nothing is rounded).
'use strict';
const fs = require('fs');
const arrow = require('apache-arrow');

function plain(v) {
  if (v === null || v === undefined) return null;
  if (typeof v === 'bigint') return v.toString();
  if (typeof v === 'number' && !Number.isFinite(v)) return String(v);
  return v;
}

function mapToObject(m) {
  const o = {};
  for (const [k, v] of m) o[k] = v;
  return o;
}

// Raw 64-bit values of a timestamp or integer column, independent of how the vector's get()
// converts them.
function raw64(vector, row) {
  let base = 0;
  for (const data of vector.data) {
    if (row < base + data.length) {
      const i = data.offset + (row - base);
      const values = data.values;
      if (values instanceof BigInt64Array || values instanceof BigUint64Array) return values[i];
      // Pairs of 32-bit words, low word first.
      const lo = BigInt(values[2 * i] >>> 0);
      const hi = BigInt(values[2 * i + 1] >>> 0);
      const u = (hi << 32n) | lo;
      return arrow.DataType.isInt(vector.type) && !vector.type.isSigned ? u : BigInt.asIntN(64, u);
    }
    base += data.length;
  }
  throw new Error('row out of range');
}

const out = [];
for (const path of process.argv.slice(2)) {
  const bytes = fs.readFileSync(path);
  const reader = arrow.RecordBatchReader.from(bytes);
  reader.open();
  const result = {
    file: path,
    isFile: reader.isFile(),
    numRecordBatches: reader.isFile() ? reader.numRecordBatches : null,
  };
  const batches = [];
  for (const batch of reader) batches.push(batch);
  const table = new arrow.Table(reader.schema, batches);
  result.numRows = table.numRows;
  result.metadata = mapToObject(table.schema.metadata);
  result.fields = table.schema.fields.map((f, i) => {
    const column = table.getChildAt(i);
    const values = [];
    for (let r = 0; r < table.numRows; ++r) {
      if (!column.isValid(r)) {
        values.push(null);
      } else if (arrow.DataType.isTimestamp(f.type) ||
                 (arrow.DataType.isInt(f.type) && f.type.bitWidth === 64)) {
        values.push(raw64(column, r).toString());
      } else {
        values.push(plain(column.get(r)));
      }
    }
    return {
      name: f.name,
      type: String(f.type),
      typeId: f.type.typeId,
      nullable: f.nullable,
      nullCount: column.nullCount,
      metadata: mapToObject(f.metadata),
      values,
    };
  });
  out.push(result);
}
process.stdout.write(JSON.stringify(out));
