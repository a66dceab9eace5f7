// Loaded into s3rver before it starts (node --require): its answer to a PUT
// waits until the object's bytes are written. The server's filesystem store
// answers once it has read the request body, while the write of the object
// file may still be pending, so a read right after the answer could find the
// object empty.
'use strict';

const fs = require('fs');
const path = require('path');

const from = { paths: [path.dirname(fs.realpathSync(process.argv[1]))] };
const fse = require(require.resolve('fs-extra', from));
const FilesystemStore = require(require.resolve('s3rver/lib/stores/filesystem', from));

const kObjectSuffix = '._S3rver_object';
const writes = new Map(); // object file -> promise of its write stream's close

const createWriteStream = fse.createWriteStream;
fse.createWriteStream = function (file, ...rest) {
  const stream = createWriteStream.call(this, file, ...rest);
  if (String(file).endsWith(kObjectSuffix)) {
    writes.set(String(file), new Promise((resolve) => stream.once('close', resolve)));
  }
  return stream;
};

// The store writes the object's metadata after its bytes and answers after
// the metadata: waiting here holds the answer back until the bytes are in.
const putMetadata = FilesystemStore.prototype.putMetadata;
FilesystemStore.prototype.putMetadata = async function (bucket, key, ...rest) {
  const file = this.getResourcePath(bucket, key, 'object');
  const written = writes.get(file);
  if (written) {
    writes.delete(file);
    await written;
  }
  return putMetadata.call(this, bucket, key, ...rest);
};
