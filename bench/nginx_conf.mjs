// The nginx configuration of the benchmarks' anchor: one server on 127.0.0.1
// answering every request with one fixed body, every temporary path inside
// dir, kept-alive connections never closed by nginx. processLine says how nginx
// runs ('worker_processes 1;' or 'master_process off;'); body is
// written into the configuration as it stands, so escapes are nginx's.
export function nginxConf({ dir, port, body, contentType, processLine, workerConnections }) {
  const user = process.getuid() === 0 ? 'user root;\n' : '';
  return `${user}${processLine}
daemon off;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log warn;
events { worker_connections ${workerConnections}; }
http {
  access_log off;
  client_body_temp_path ${dir}/client_body;
  proxy_temp_path ${dir}/proxy;
  fastcgi_temp_path ${dir}/fastcgi;
  uwsgi_temp_path ${dir}/uwsgi;
  scgi_temp_path ${dir}/scgi;
  keepalive_requests 1000000000;
  keepalive_timeout 300s;
  server {
    listen 127.0.0.1:${port};
    location / {
      default_type "${contentType}";
      return 200 '${body}';
    }
  }
}
`;
}
