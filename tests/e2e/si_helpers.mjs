// Building and posting server-initiated authorization requests.
import * as jose from 'jose';
import { request } from './harness.mjs';

export const SECRET = 'plumCarver';

export function claimsFor(svc, receiver, overrides = {}) {
  return {
    iss: 'testClient', aud: svc.http, client_id: 'testClient', response_type: 'mc_si_async_code',
    scope: 'openid mc_kyc_plain', version: 'mc_si_r2_v1.0', nonce: 'nonce-1', acr_values: '2',
    notification_uri: receiver.url('/notification'), client_notification_token: 'client-notif-token-1',
    login_hint: 'MSISDN:79001234567', correlation_id: 'corr-si-1', ...overrides,
  };
}

export async function signHS256(claims, secret = SECRET, header = {}) {
  return new jose.SignJWT(claims).setProtectedHeader({ alg: 'HS256', ...header }).sign(new TextEncoder().encode(secret));
}

export async function signRS256(claims, privateKey, kid) {
  const header = { alg: 'RS256' };
  if (kid !== undefined) header.kid = kid;
  return new jose.SignJWT(claims).setProtectedHeader(header).sign(privateKey);
}

// Posts an SI authorization request as a form (default) or as JSON.
export async function siAuthorize(base, requestObject, { json = false, scope = 'openid mc_kyc_plain', fields = {} } = {}) {
  const body = { client_id: 'testClient', scope, response_type: 'mc_si_async_code', request: requestObject, ...fields };
  if (json) {
    return request(`${base}/oidc/si-authorize`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  }
  return request(`${base}/oidc/si-authorize`, {
    method: 'POST', headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: new URLSearchParams(body).toString(),
  });
}
