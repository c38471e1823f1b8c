// What differs from run to run in a reply, replaced by placeholders, so that two replies (a
// document's and the service's, or two builds') can be compared as text.
// A compact JWS as its decoded header and claims, a JWE as its header: what the signature or the
// ciphertext holds differs from run to run, what the token says does not.
export function decodeTokens(text) {
  const json = (part) => Buffer.from(part, 'base64url').toString('utf8');
  return text.replace(/eyJ[\w-]*(\.[\w-]*){2,4}/g, (token) => {
    const parts = token.split('.');
    if (parts.length === 3) return `<jwt ${json(parts[0])} ${json(parts[1])}>`;
    if (parts.length === 5) return `<jwe ${json(parts[0])}>`;
    return '<token>';
  });
}

// Placeholders for what differs from run to run.
export function normalize(text) {
  return decodeTokens(text)
    .replace(/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}/g, '<uuid>')
    .replace(/"at_hash":"[\w-]+"/g, '"at_hash":"<hash>"')
    // What a rotation or a registration makes at random: key ids, client ids, secrets.
    .replace(/\b(sigKey(?:-ps256|-es256)?)-[\w-]{16}(?![\w-])/g, '$1-<thumbprint>')
    .replace(/\bdyn-[\w-]{22}(?![\w-])/g, 'dyn-<random>')
    .replace(/"client_secret":"[\w-]{43}"/g, '"client_secret":"<random>"')
    .replace(/\b1\d{9}\b/g, '<epoch>')
    .replace(/\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)/g, '<time>')
    .replace(/^Date: .*$/gm, 'Date: <date>')
    .replace(/(127\.0\.0\.1|\[::1\]):\d+/g, '<peer>')
    .split('\n').map((l) => l.trimEnd()).join('\n').trim();
}
