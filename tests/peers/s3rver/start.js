// Starts the S3 peer of the tests on loopback: a fresh folder, one bucket, the peer's
// default account. Prints "PORT <n>" once it listens and runs until its process is ended.
//
// Usage: node start.js <directory> <bucket> [port] [processes]
//
// With more than one process (the benchmarks), that many peers serve the same folder on one
// shared port, so that the peer is not what limits parallel clients; deletions are then
// serialised within each process only. The first process is the one the tests stop: the
// others end with it.
//
// The peer checks query-string signatures (version 2) itself. Its check of header
// signatures leaves the date line of the string to sign empty (it reads the "Date" header
// only for the clock-skew test), so a client that signs the "Date" line as S3 does is
// refused. The front check below verifies header signatures the way S3 does (verb,
// Content-MD5, Content-Type, Date, the x-amz- lines, and the resource as sent with its
// signed sub-resources) and hands a request whose signature matches on without its
// Authorization header; one that does not match gets 403 SignatureDoesNotMatch.
//
// The peer's deletion removes the folders it leaves empty by reading and removing them
// without a lock, so deletions that run at the same time fail each other with 500. They
// are run one after the other here; what a client sees of each stays as the peer answers.
'use strict';

const cluster = require('cluster');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { Readable, Transform } = require('stream');
const { pipeline } = require('stream/promises');
const S3rver = require('s3rver');
const FilesystemStore = require('s3rver/lib/stores/filesystem');
const S3Error = require('s3rver/lib/models/error');

// Keys with empty segments ("/a" or "a//b", as S3 keeps them) on the file system: an empty
// segment before the last one is stored as "&e" and "&" itself as "&26", so that every key
// has a path of its own and reads back as it was written.
FilesystemStore.encodeKeyPath = key => {
  if (key === '/') return key;  // the delimiter of a listing
  const parts = key.split('/').map(part => part.replace(/&/g, '&26'));
  for (let i = 0; i < parts.length - 1; i++) if (parts[i] === '') parts[i] = '&e';
  return parts.join('/');
};
FilesystemStore.decodeKeyPath = keyPath =>
  keyPath.split('/').map(part => (part === '&e' ? '' : part.replace(/&26/g, '&'))).join('/');

// The peer's put, answered once the object's file is written whole: the peer's own answered
// as soon as the bytes were handed to the file's stream, so that a read right after the
// answer found no object, or a part of it, whenever the machine was slow to write.
//
// As S3 does, an object is replaced whole or not at all: the body is written beside the
// object's file and takes its place (with its digest and metadata) only once it came whole
// and, where the request sent "Content-MD5", its digest is that one (else 400 "BadDigest", or
// "InvalidDigest" for a value that is no digest, and the object stays as it was). The places
// of one key are taken one put at a time, so that puts of one key at once leave one of their
// bodies with its own digest, never a mix.
const turns = new Map();  // an object's file -> the last put that takes its place
function inTurn(objectPath, fn) {
  const run = (turns.get(objectPath) || Promise.resolve()).then(fn);
  const tail = run.catch(() => {});
  turns.set(objectPath, tail);
  tail.then(() => {
    if (turns.get(objectPath) === tail) turns.delete(objectPath);
  });
  return run;
}
let partSerial = 0;

FilesystemStore.prototype.putObject = async function putObject(object) {
  const objectPath = this.getResourcePath(object.bucket, object.key, 'object');
  const sent = object.content && object.content.headers ? object.content.headers['content-md5'] : undefined;
  if (sent !== undefined && Buffer.from(sent, 'base64').length !== 16)
    throw new S3Error('InvalidDigest', 'The Content-MD5 you specified was invalid.');
  await fs.promises.mkdir(path.dirname(objectPath), { recursive: true });
  const partPath = `${objectPath}.part-${process.pid}-${++partSerial}`;
  const md5Context = crypto.createHash('md5');
  let size = 0;
  const content = Buffer.isBuffer(object.content) ? Readable.from([object.content]) : object.content;
  try {
    await pipeline(
      content,
      new Transform({
        transform(chunk, encoding, callback) {
          md5Context.update(chunk, encoding);
          size += chunk.length;
          callback(null, chunk);
        },
      }),
      fs.createWriteStream(partPath),
    );
    const digest = md5Context.digest();
    if (sent !== undefined && digest.toString('base64') !== sent)
      throw new S3Error('BadDigest', 'The Content-MD5 you specified did not match what was received.');
    const md5 = digest.toString('hex');
    await inTurn(objectPath, async () => {
      await fs.promises.rename(partPath, objectPath);
      await this.putMetadata(object.bucket, object.key, object.metadata, md5);
    });
    return { size, md5 };
  } finally {
    await fs.promises.unlink(partPath).catch(() => {});
  }
};

// The same deletion as the peer's, its clean-up of empty folders by the stored path.
FilesystemStore.prototype.deleteObject = async function deleteObject(bucket, key) {
  await Promise.all(
    ['object', 'object.md5', 'metadata.json'].map(resource =>
      fs.promises.unlink(this.getResourcePath(bucket, key, resource)).catch(err => {
        if (err.code !== 'ENOENT') throw err;
      }),
    ),
  );
  const bucketPath = this.getBucketPath(bucket);
  const parts = FilesystemStore.encodeKeyPath(key).split('/');
  parts.pop();
  while (parts.length && !fs.readdirSync(path.join(bucketPath, ...parts)).length) {
    await fs.promises.rmdir(path.join(bucketPath, ...parts));
    parts.pop();
  }
};

// The router knows no empty segment: "/bucket//key" (the key "/key") is routed as
// "/bucket/%2Fkey", whose key parameter reads back as "/key". The signatures are of the
// path as sent.
async function emptySegments(ctx, next) {
  const m = /^(\/[^/]+\/)(\/.*)$/.exec(ctx.path);
  if (m) ctx.path = m[1] + '%2F' + m[2].slice(1).replace(/\/\//g, '/%2F');
  return next();
}

const [directory, bucket, portText, processesText] = process.argv.slice(2);
if (!directory || !bucket) {
  process.stderr.write('usage: node start.js <directory> <bucket> [port] [processes]\n');
  process.exit(2);
}
const processes = Math.min(Math.max(Number(processesText || 1) || 1, 1), 16);

const ACCESS_KEY = 'S3RVER';
const SECRET_KEY = 'S3RVER';
const SIGNED_SUBRESOURCES = ['acl', 'delete', 'location', 'logging', 'tagging', 'uploads', 'versioning'];

function stringToSign(req) {
  const raw = req.url;
  const q = raw.indexOf('?');
  const path = q < 0 ? raw : raw.substring(0, q);
  const params = new URLSearchParams(q < 0 ? '' : raw.substring(q + 1));
  const sub = SIGNED_SUBRESOURCES.filter(name => params.has(name)).sort()
    .map(name => (params.get(name) ? `${name}=${params.get(name)}` : name));
  const amz = Object.keys(req.headers).filter(h => h.startsWith('x-amz-')).sort()
    .map(h => `${h}:${req.headers[h]}`);
  return [req.method, req.headers['content-md5'] || '', req.headers['content-type'] || '',
    req.headers['date'] || '', ...amz, sub.length ? `${path}?${sub.join('&')}` : path].join('\n');
}

function refuse(ctx, code, message) {
  ctx.status = 403;
  ctx.type = 'application/xml';
  ctx.body = `<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>${code}</Code><Message>${message}</Message></Error>`;
}

async function headerSignature(ctx, next) {
  const auth = ctx.req.headers['authorization'];
  if (auth && auth.startsWith('AWS ')) {
    const m = /^AWS ([^:]+):(.+)$/.exec(auth);
    const expected = crypto.createHmac('sha1', SECRET_KEY).update(stringToSign(ctx.req), 'utf8').digest('base64');
    if (!m || m[1] !== ACCESS_KEY) return refuse(ctx, 'InvalidAccessKeyId', 'Unknown access key.');
    const a = Buffer.from(m[2]);
    const b = Buffer.from(expected);
    if (a.length !== b.length || !crypto.timingSafeEqual(a, b))
      return refuse(ctx, 'SignatureDoesNotMatch', 'The request signature does not match.');
    const date = Date.parse(ctx.req.headers['date'] || '');
    if (isNaN(date) || Math.abs(Date.now() - date) > 900000)
      return refuse(ctx, 'RequestTimeTooSkewed', 'The request time is missing or too far off.');
    delete ctx.req.headers['authorization'];
  }
  return next();
}

function report(port) {
  if (cluster.isWorker) process.send({ port });
  else process.stdout.write(`PORT ${port}\n`);
}

function serve() {
  const server = new S3rver({
    address: '127.0.0.1',
    port: Number(portText || 0),
    directory,
    silent: true,
    configureBuckets: [{ name: bucket }],
  });
  const deleteObject = server.store.deleteObject.bind(server.store);
  let deletions = Promise.resolve();
  server.store.deleteObject = (...args) => {
    const run = deletions.then(() => deleteObject(...args));
    deletions = run.catch(() => {});
    return run;
  };
  // Before the peer's own middleware (its logger is first).
  server.middleware.splice(1, 0, headerSignature, emptySegments);
  server.run().then(
    address => report(address.port),
    err => {
      process.stderr.write(`s3 peer failed: ${err}\n`);
      process.exit(1);
    },
  );
}

if (processes > 1 && cluster.isPrimary) {
  // The processes share the port the first one is given and each accepts its connections
  // itself (no hand-over through this process); the port is told once all listen.
  cluster.schedulingPolicy = cluster.SCHED_NONE;
  const ports = [];
  const stopAll = () => {
    for (const worker of Object.values(cluster.workers)) worker.process.kill('SIGKILL');
    process.exit(0);
  };
  process.on('SIGTERM', stopAll);
  process.on('SIGINT', stopAll);
  cluster.on('exit', () => stopAll());
  cluster.on('message', (worker, message) => {
    if (!message || !message.port) return;
    ports.push(message.port);
    if (ports.length === processes) {
      if (new Set(ports).size !== 1) {
        process.stderr.write(`s3 peer processes listen on different ports: ${ports}\n`);
        stopAll();
      }
      process.stdout.write(`PORT ${ports[0]}\n`);
    }
  });
  for (let i = 0; i < processes; i++) cluster.fork();
} else {
  serve();
}
