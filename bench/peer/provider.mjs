// The peer measured in the same rounds as the service: oidc-provider (the
// version pinned in package-lock.json) with one confidential client, its
// discovery document, its key set, and client-credentials tokens issued as
// JWT access tokens signed RS256 with a fresh RSA-2048 key, so that one token
// costs one RSA-2048 signature, as one of the service's tokens does.
//
// Usage: node bench/peer/provider.mjs
// Prints one JSON line {"issuer", "discoveryURL", "jwksURL", "tokenURL",
// "clientId", "clientSecret", "scope"} once it listens on 127.0.0.1; ends on
// SIGTERM or when stdin closes.
import crypto from 'node:crypto';
import http from 'node:http';
import Provider from 'oidc-provider';

const CLIENT_ID = 'bench-peer-client';
const CLIENT_SECRET = crypto.randomBytes(24).toString('base64url');
const RESOURCE = 'urn:tarnwell:bench';
const SCOPE = 'bench';

const { privateKey } = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
const signingKey = { ...privateKey.export({ format: 'jwk' }), kid: 'bench-sig', use: 'sig', alg: 'RS256' };

const server = http.createServer();
server.keepAliveTimeout = 300_000;
server.headersTimeout = 310_000;
server.requestTimeout = 0;

server.listen(0, '127.0.0.1', () => {
  const issuer = `http://127.0.0.1:${server.address().port}`;
  const provider = new Provider(issuer, {
    clients: [{
      client_id: CLIENT_ID,
      client_secret: CLIENT_SECRET,
      grant_types: ['client_credentials'],
      response_types: [],
      redirect_uris: [],
      token_endpoint_auth_method: 'client_secret_basic',
    }],
    jwks: { keys: [signingKey] },
    cookies: { keys: [crypto.randomBytes(32).toString('base64url')] },
    scopes: [SCOPE],
    features: {
      devInteractions: { enabled: false },
      clientCredentials: { enabled: true },
      // A resource server whose access tokens are JWTs signed with the key above.
      resourceIndicators: {
        enabled: true,
        defaultResource: () => RESOURCE,
        useGrantedResource: () => true,
        getResourceServerInfo: () => ({
          scope: SCOPE, audience: RESOURCE, accessTokenTTL: 900,
          accessTokenFormat: 'jwt', jwt: { sign: { alg: 'RS256' } },
        }),
      },
    },
  });
  server.on('request', provider.callback());
  process.stdout.write(JSON.stringify({
    issuer,
    discoveryURL: `${issuer}/.well-known/openid-configuration`,
    jwksURL: `${issuer}/jwks`,
    tokenURL: `${issuer}/token`,
    clientId: CLIENT_ID,
    clientSecret: CLIENT_SECRET,
    scope: SCOPE,
  }) + '\n');
});

const stop = () => { server.closeAllConnections(); server.close(() => process.exit(0)); };
process.on('SIGTERM', stop);
process.stdin.on('end', stop);
process.stdin.resume();
