// A local server written in Node, as many webhook receivers are: it answers
// every request with 200 "ok" once the request's body has come, on keep-alive
// connections. Prints "port N" when it listens.
'use strict';
const http = require('http');

const server = http.createServer((req, res) => {
  req.resume();
  req.on('end', () => {
    res.writeHead(200, { 'Content-Type': 'text/plain' });
    res.end('ok');
  });
});
server.keepAliveTimeout = 60000;
server.listen(0, '127.0.0.1', () => console.log(`port ${server.address().port}`));
