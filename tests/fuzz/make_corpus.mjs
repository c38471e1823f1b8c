// Writes the seed corpora of the fuzz targets into corpus/<name>/ (existing
// files are kept; seeds are named after what they show). JWEs, JWSs and
// request objects are made with the npm package jose of the end-to-end suites
// and the fixed keys of fuzz_keys.h. Run: node tests/fuzz/make_corpus.mjs
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { createRequire } from 'node:module';

const here = import.meta.dirname;
const jose = createRequire(path.join(here, '../e2e/package.json'))('jose');

const keysHeader = fs.readFileSync(path.join(here, 'fuzz_keys.h'), 'utf8');
const pem = (name) => keysHeader.match(new RegExp(`k${name} = R"\\(([^)]*)\\)"`))[1] + '\n';
const encPrivate = crypto.createPrivateKey(pem('EncPrivate'));
const encPublic = crypto.createPublicKey(pem('EncPublic'));
const sigPrivate = crypto.createPrivateKey(pem('SigPrivate'));
const sigPublic = crypto.createPublicKey(pem('SigPublic'));
const secret = new TextEncoder().encode('fuzz-secret');

function write(target, name, content) {
  const dir = path.join(here, 'corpus', target);
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, name);
  if (!fs.existsSync(file)) fs.writeFileSync(file, content);
}

const claims = {
  iss: 'testClient', client_id: 'testClient', response_type: 'mc_si_async_code', scope: 'openid mc_kyc_plain',
  version: 'mc_si_r2_v1.0', nonce: 'n-1', login_hint: 'MSISDN:79001234567', acr_values: '2',
  notification_uri: 'https://sp.test/notification', client_notification_token: 'tok-1', aud: 'http://127.0.0.1',
};
const personal = { sub: '81eedf33', name: 'Ivan', address: { country: 'RU', postal_code: '101000' }, n: 1.5 };

// ---- form
write('form', 'simple', 'a=1&b=2');
write('form', 'authorize', 'scope=openid+mc_kyc_plain&client_id=testClient&redirect_uri=https%3A%2F%2Fsp.test%2Fcb&state=s%20t');
write('form', 'malformed', 'a=%zz&b=1;c&=&&=x&%41=%4&k=%');
write('form', 'repeated', 'z=1&a=2&z=3&a&b=%E2%82%AC+%2B');

// ---- json_read
write('json_read', 'record', '{"iss":"a","client_id":"b","scope":"openid","nonce":"n"}');
write('json_read', 'case', '{"ISS":"x","iss":"y","Scope":"s","SCOPE":"t"} trailing');
write('json_read', 'wrong_type', '{"scope":5,"nonce":null}');
write('json_read', 'nested', '{"a":{"b":[1.5e300,-0,true,null,"\\u00e9\\ud83d\\ude00"]},"client_id":""}');
write('json_read', 'scalars', '[1,2,3] "text" null');

// ---- config
const envText = (o) => Object.entries(o).map(([k, v]) => `${k}=${v}`).join('\n');
write('config', 'defaults', envText({
  LOG_LEVEL: 'debug', HTTP_INT_PORT: '8013', REQUEST_BODY_MAX_SIZE: '3000000000', SI_NOTIFY_DELAY_SECONDS: '1',
  SI_AUTH_TTL_SECONDS: '2', USERINFO_DATA_FORMAT: 'JWE', CLIENT_VERIFY_SSL: 'False',
}) + '\nsecret:PUBLIC_KEY="' + pem('EncPublic').replace(/\n/g, '\\n') + '"\nsecret:CLIENT_SECRET=plumCarver');
write('config', 'bad_values', envText({
  REQUEST_HEADER_MAX_SIZE: '3000000000', DI_AUTH_TTL_SECONDS: '-2147483649', TOKEN_TTL_SECONDS: '+12x',
  CLIENT_VERIFY_SSL: 'yes', KORVANEL_MODE: 'megafon', SMS_OTP_ATTEMPTS_COUNT: '99999999999999999999999',
}));
write('config', 'checks', envText({ SI_AUTH_TTL_SECONDS: '1', SI_NOTIFY_DELAY_SECONDS: '20', ERROR_MODE: 'enabled', AUTHENTICATION_METHOD: '' }));

// ---- pem
write('pem', 'public', pem('EncPublic'));
write('pem', 'private', pem('EncPrivate'));
write('pem', 'pkcs1', encPrivate.export({ format: 'pem', type: 'pkcs1' }));
write('pem', 'ec_public', crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' }).publicKey.export({ format: 'pem', type: 'spki' }));
write('pem', 'bad_block', 'text before\n-----BEGIN PUBLIC KEY-----\nMIIB!!!!\n-----END PUBLIC KEY-----\nafter');
write('pem', 'msisdn', crypto.publicEncrypt({ key: encPublic, padding: crypto.constants.RSA_PKCS1_PADDING },
  Buffer.from('79001234567')).toString('base64url'));

// ---- jwe
const payload = new TextEncoder().encode(JSON.stringify(personal));
for (const [alg, enc] of [['RSA-OAEP-256', 'A128GCM'], ['RSA-OAEP', 'A256GCM'], ['RSA1_5', 'A128CBC-HS256'],
  ['RSA-OAEP-256', 'A192CBC-HS384'], ['RSA-OAEP', 'A256CBC-HS512'], ['RSA1_5', 'A192GCM']]) {
  write('jwe', `compact_${alg}_${enc}`, await new jose.CompactEncrypt(payload).setProtectedHeader({ alg, enc }).encrypt(encPublic));
}
write('jwe', 'flattened', JSON.stringify(await new jose.FlattenedEncrypt(payload)
  .setProtectedHeader({ alg: 'RSA-OAEP-256', enc: 'A128GCM' }).setAdditionalAuthenticatedData(new TextEncoder().encode('aad'))
  .encrypt(encPublic)));
write('jwe', 'general', JSON.stringify(await new jose.GeneralEncrypt(payload)
  .setProtectedHeader({ enc: 'A128GCM' }).addRecipient(encPublic).setUnprotectedHeader({ alg: 'RSA-OAEP' }).encrypt()));
const innerJws = await new jose.CompactSign(payload).setProtectedHeader({ alg: 'RS256', typ: 'JWT' }).sign(sigPrivate);
write('jwe', 'nested', await new jose.CompactEncrypt(new TextEncoder().encode(innerJws))
  .setProtectedHeader({ alg: 'RSA-OAEP-256', enc: 'A128GCM', cty: 'JWT' }).encrypt(encPublic));
const innerPs = await new jose.CompactSign(payload).setProtectedHeader({ alg: 'PS384' }).sign(sigPrivate);
write('jwe', 'nested_ps384', await new jose.CompactEncrypt(new TextEncoder().encode(innerPs))
  .setProtectedHeader({ alg: 'RSA-OAEP', enc: 'A256CBC-HS512', cty: 'JWT' }).encrypt(encPublic));
write('jwe', 'not_json_plaintext', await new jose.CompactEncrypt(new TextEncoder().encode('not json'))
  .setProtectedHeader({ alg: 'RSA-OAEP-256', enc: 'A128GCM' }).encrypt(encPublic));

// ---- jws
for (const alg of ['RS256', 'RS512', 'PS256', 'PS512']) {
  write('jws', `signed_${alg}`, await new jose.CompactSign(payload).setProtectedHeader({ alg, kid: 'fuzz-sig' }).sign(sigPrivate));
}
write('jws', 'hs256', await new jose.CompactSign(payload).setProtectedHeader({ alg: 'HS256' }).sign(secret));
write('jws', 'crit', await new jose.CompactSign(payload).setProtectedHeader({ alg: 'RS256', crit: ['b64'], b64: true }).sign(sigPrivate));
write('jws', 'spaces', ' e30 . e30 . AAAA ');

// ---- jwks
const sigJwk = { ...(await jose.exportJWK(sigPublic)), kid: 'fuzz-sig', use: 'sig', alg: 'RS256' };
const encJwk = { ...(await jose.exportJWK(encPublic)), kid: 'fuzz-enc', use: 'enc' };
const ecJwk = await jose.exportJWK(crypto.generateKeyPairSync('ec', { namedCurve: 'P-384' }).publicKey);
const okpJwk = await jose.exportJWK(crypto.generateKeyPairSync('ed25519').publicKey);
write('jwks', 'rsa_set', JSON.stringify({ keys: [sigJwk, encJwk] }));
write('jwks', 'mixed_set', JSON.stringify({ keys: [ecJwk, okpJwk, { kty: 'oct', k: 'c2VjcmV0', kid: 'h' }] }));
write('jwks', 'single_jwk', JSON.stringify(encJwk));
write('jwks', 'bad_members', JSON.stringify({ keys: [{ kty: 'RSA', n: 'AA', e: '' }, { kty: 'EC', crv: 'P-256', x: 'AA', y: 'AA' }] }));
write('jwks', 'empty', '{"keys":[]}');

// ---- requestobject
write('requestobject', 'hs256', await new jose.SignJWT(claims).setProtectedHeader({ alg: 'HS256' }).sign(secret));
write('requestobject', 'rs256_kid', await new jose.SignJWT(claims).setProtectedHeader({ alg: 'RS256', kid: 'fuzz-sig' }).sign(sigPrivate));
write('requestobject', 'rs256_no_kid', await new jose.SignJWT(claims).setProtectedHeader({ alg: 'RS256' }).sign(sigPrivate));
write('requestobject', 'rs256_other_set', await new jose.SignJWT(claims).setProtectedHeader({ alg: 'RS256', kid: 'k2' }).sign(sigPrivate)
  + '\n' + JSON.stringify({ keys: [{ ...sigJwk, kid: 'k2' }, ecJwk] }));
write('requestobject', 'garbage_set', await new jose.SignJWT(claims).setProtectedHeader({ alg: 'RS256', kid: 'fuzz-sig' }).sign(sigPrivate)
  + '\n<html>not a key set</html>');
write('requestobject', 'alg_none', `${Buffer.from('{"alg":"none"}').toString('base64url')}.${Buffer.from(JSON.stringify(claims)).toString('base64url')}.`);
write('requestobject', 'ps256', await new jose.SignJWT(claims).setProtectedHeader({ alg: 'PS256', kid: 'fuzz-sig' }).sign(sigPrivate));

// ---- auth_header
write('auth_header', 'basic', 'Basic ' + Buffer.from('testClient:plumCarver').toString('base64'));
write('auth_header', 'basic_lower_encoded', 'basic ' + Buffer.from('test%43lient:pl%75m+Carver').toString('base64'));
write('auth_header', 'basic_bad', 'Basic !!!=');
write('auth_header', 'bearer', 'Bearer 9f2c1e5a-0b7d-4d9e-8a61-3c2b1f0e7d6a');
write('auth_header', 'bearer_prefixed', 'Token x Bearer  tok  ');
write('auth_header', 'bearer_twice', 'Bearer a Bearer b');
