// Package conformance drives the plugin executable through the code a Grafana server runs:
// HashiCorp's go-plugin client starts it and the Go plugin SDK reads its answers. Nothing here
// models Grafana; where the SDK or go-plugin refuse something, so would Grafana.
package conformance

import (
	"bufio"
	"bytes"
	"context"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"os"
	"os/exec"
	"path/filepath"
	"strings"
	"sync"
	"syscall"
	"testing"
	"time"

	"github.com/grafana/grafana-plugin-sdk-go/backend"
	"github.com/grafana/grafana-plugin-sdk-go/backend/grpcplugin"
	"github.com/grafana/grafana-plugin-sdk-go/backend/useragent"
	"github.com/grafana/grafana-plugin-sdk-go/data"
	"github.com/grafana/grafana-plugin-sdk-go/genproto/pluginv2"
	"github.com/hashicorp/go-hclog"
	goplugin "github.com/hashicorp/go-plugin"
)

const (
	pluginID = "lumo-zemtra-datasource"
	// The seeded data set ends here, so every answer is the same on every run.
	seedEndMs   = int64(1_700_000_000_000)
	clientID    = "grafana"
	tenant      = "demo"
	bucket      = "telemetry"
	grafanaVers = "12.3.0"
)

func repoPath(parts ...string) string {
	return filepath.Join(append([]string{".."}, parts...)...)
}

func envOr(name, fallback string) string {
	if v := os.Getenv(name); v != "" {
		return v
	}
	return fallback
}

// pluginExecutable is an absolute path, as Grafana runs it from its plugins folder.
func pluginExecutable() string {
	path, _ := filepath.Abs(envOr("LUMO_PLUGIN", repoPath("dist", "gpx_lumo_linux_amd64")))
	return path
}

func emulatorExecutable() string {
	return envOr("LUMO_EMULATOR_PATH", repoPath("build", "emulator", "lumo-zemtra-emulator"))
}

// The store is plaintext HTTP/2 on 127.0.0.1 unless LUMO_STORE_TLS_CERT and LUMO_STORE_TLS_KEY
// name a PEM certificate and key: then the emulator serves TLS with them and the datasource's
// endpoint is https, by the host name LUMO_STORE_HOST when set (one the certificate names and
// the plugin's /etc/hosts maps to 127.0.0.1). The plugin finds the certificate's issuer in its
// own trust store; nothing here hands it over.
func storeTLS() (cert, key string) {
	return os.Getenv("LUMO_STORE_TLS_CERT"), os.Getenv("LUMO_STORE_TLS_KEY")
}

func storeEndpoint(addr string) string {
	if cert, _ := storeTLS(); cert == "" {
		return "http://" + addr
	}
	host, port, found := strings.Cut(addr, ":")
	if !found {
		return "https://" + addr
	}
	return "https://" + envOr("LUMO_STORE_HOST", host) + ":" + port
}

// ---- the store ---------------------------------------------------------------------------------

type emulator struct {
	cmd    *exec.Cmd
	addr   string
	secret string
	stderr bytes.Buffer
}

// startEmulator runs the store emulator with its seed data; seedEnd 0 means a data set ending now.
func startEmulator(t *testing.T, seedEnd int64, extra ...string) *emulator {
	t.Helper()
	dir := t.TempDir()
	e := &emulator{secret: fmt.Sprintf("conformance-%d", time.Now().UnixNano())}
	// The credentials go through a file, never the command line.
	clients := filepath.Join(dir, "clients")
	if err := os.WriteFile(clients, []byte(clientID+":"+e.secret+"\n"), 0o600); err != nil {
		t.Fatal(err)
	}
	args := []string{"--client-file", clients, "--tenant", tenant, "--bucket", bucket}
	if seedEnd != 0 {
		args = append(args, "--seed-end-ms", fmt.Sprint(seedEnd))
	} else {
		args = append(args, "--seed")
	}
	if cert, key := storeTLS(); cert != "" {
		args = append(args, "--tls-cert", cert, "--tls-key", key)
	}
	args = append(args, extra...)
	e.cmd = exec.Command(emulatorExecutable(), args...)
	e.cmd.Stderr = &e.stderr
	out, err := e.cmd.StdoutPipe()
	if err != nil {
		t.Fatal(err)
	}
	if err := e.cmd.Start(); err != nil {
		t.Fatalf("cannot start the emulator %s: %v", emulatorExecutable(), err)
	}
	t.Cleanup(func() {
		_ = e.cmd.Process.Signal(syscall.SIGTERM)
		_ = e.cmd.Wait()
	})
	lines := make(chan string, 1)
	go func() {
		sc := bufio.NewScanner(out)
		if sc.Scan() {
			lines <- sc.Text()
		}
		close(lines)
		_, _ = io.Copy(io.Discard, out)
	}()
	select {
	case line, ok := <-lines:
		if !ok || !strings.HasPrefix(line, "listening ") {
			t.Fatalf("emulator did not announce its address (%q): %s", line, e.stderr.String())
		}
		e.addr = strings.TrimPrefix(line, "listening ")
	case <-time.After(30 * time.Second):
		t.Fatal("emulator did not start within 30 s")
	}
	return e
}

// ---- the host ----------------------------------------------------------------------------------

// hostLog is go-plugin's logger output: the client's own lines and the plugin's standard error,
// which go-plugin re-logs at the level it reads from each line.
type hostLog struct {
	mu  sync.Mutex
	buf bytes.Buffer
}

func (l *hostLog) Write(p []byte) (int, error) {
	l.mu.Lock()
	defer l.mu.Unlock()
	return l.buf.Write(p)
}

type logEntry struct {
	Level   string `json:"@level"`
	Message string `json:"@message"`
	Module  string `json:"@module"`
	raw     string
}

func (l *hostLog) entries(t *testing.T) []logEntry {
	l.mu.Lock()
	defer l.mu.Unlock()
	var out []logEntry
	for _, line := range strings.Split(strings.TrimSpace(l.buf.String()), "\n") {
		if line == "" {
			continue
		}
		var e logEntry
		if err := json.Unmarshal([]byte(line), &e); err != nil {
			t.Fatalf("go-plugin log line is not JSON: %q", line)
		}
		e.raw = line
		out = append(out, e)
	}
	return out
}

// pluginHost is one plugin process as a Grafana server holds it.
type pluginHost struct {
	client      *goplugin.Client
	log         *hostLog
	data        grpcplugin.DataClient
	diagnostics grpcplugin.DiagnosticsClient
	resource    grpcplugin.ResourceClient
	pid         int
}

// The plugin sets Grafana serves from protocol version 2 on, keyed by the names Grafana
// dispenses. Stream is listed too: a host prepares its stub even though this plugin has none.
func pluginSets() map[int]goplugin.PluginSet {
	return map[int]goplugin.PluginSet{
		grpcplugin.ProtocolVersion: {
			"diagnostics": &grpcplugin.DiagnosticsGRPCPlugin{},
			"resource":    &grpcplugin.ResourceGRPCPlugin{},
			"data":        &grpcplugin.DataGRPCPlugin{},
			"stream":      &grpcplugin.StreamGRPCPlugin{},
		},
	}
}

func startPlugin(t *testing.T, env ...string) *pluginHost {
	t.Helper()
	h := &pluginHost{log: &hostLog{}}
	logger := hclog.New(&hclog.LoggerOptions{
		Name:       "plugin." + pluginID,
		Level:      hclog.Trace,
		Output:     h.log,
		JSONFormat: true,
	})
	cmd := exec.Command(pluginExecutable())
	// Grafana hands the plugin its own environment plus the few variables it sets itself.
	cmd.Env = append(os.Environ(), "GF_VERSION="+grafanaVers, "GF_EDITION=Open Source")
	cmd.Env = append(cmd.Env, env...)
	h.client = goplugin.NewClient(&goplugin.ClientConfig{
		Cmd: cmd,
		HandshakeConfig: goplugin.HandshakeConfig{
			ProtocolVersion:  grpcplugin.ProtocolVersion,
			MagicCookieKey:   grpcplugin.MagicCookieKey,
			MagicCookieValue: grpcplugin.MagicCookieValue,
		},
		VersionedPlugins: pluginSets(),
		AllowedProtocols: []goplugin.Protocol{goplugin.ProtocolGRPC},
		Logger:           logger,
	})
	t.Cleanup(h.client.Kill)
	rpc, err := h.client.Client()
	if err != nil {
		t.Fatalf("go-plugin could not start %s: %v\n%s", pluginExecutable(), err, h.log.buf.String())
	}
	if got := h.client.NegotiatedVersion(); got != grpcplugin.ProtocolVersion {
		t.Fatalf("negotiated protocol version %d, want %d", got, grpcplugin.ProtocolVersion)
	}
	if err := rpc.Ping(); err != nil {
		t.Fatalf("go-plugin's ping (grpc.health.v1 for %q): %v", goplugin.GRPCServiceName, err)
	}
	h.pid = h.client.ReattachConfig().Pid
	h.data = dispense[grpcplugin.DataClient](t, rpc, "data")
	h.diagnostics = dispense[grpcplugin.DiagnosticsClient](t, rpc, "diagnostics")
	h.resource = dispense[grpcplugin.ResourceClient](t, rpc, "resource")
	return h
}

func dispense[C any](t *testing.T, rpc goplugin.ClientProtocol, name string) C {
	t.Helper()
	raw, err := rpc.Dispense(name)
	if err != nil {
		t.Fatalf("dispense %s: %v", name, err)
	}
	client, isClient := raw.(C)
	if !isClient {
		t.Fatalf("dispense %s gave %T", name, raw)
	}
	return client
}

// ---- requests as Grafana builds them -----------------------------------------------------------

type datasource struct {
	endpoint     string
	clientSecret string
	uid          string
	updated      time.Time
}

func (d datasource) pluginContext() backend.PluginContext {
	ua, _ := useragent.New(grafanaVers, "linux", "amd64")
	jsonData, _ := json.Marshal(map[string]string{"endpoint": d.endpoint, "tenant": tenant, "bucket": bucket})
	return backend.PluginContext{
		OrgID:         1,
		PluginID:      pluginID,
		PluginVersion: "0.1.0",
		User:          &backend.User{Login: "admin", Name: "admin", Email: "admin@localhost", Role: "Admin"},
		DataSourceInstanceSettings: &backend.DataSourceInstanceSettings{
			ID:                      1,
			UID:                     d.uid,
			Name:                    "Zemtra",
			Type:                    pluginID,
			JSONData:                jsonData,
			DecryptedSecureJSONData: map[string]string{"clientId": clientID, "clientSecret": d.clientSecret},
			Updated:                 d.updated,
		},
		GrafanaConfig: backend.NewGrafanaCfg(map[string]string{
			"GF_APP_URL":                "http://localhost:3000/",
			"GF_CONCURRENT_QUERY_COUNT": "10",
			"GF_SQL_ROW_LIMIT":          "1000000",
		}),
		UserAgent: ua,
	}
}

func (e *emulator) datasource(uid string) datasource {
	return datasource{endpoint: storeEndpoint(e.addr), clientSecret: e.secret, uid: uid, updated: time.UnixMilli(1_699_000_000_000)}
}

// target is one query of a panel or of Explore: the plugin's own members plus the time range.
type target struct {
	refID         string
	query         map[string]any
	from, to      int64 // epoch ms
	maxDataPoints int64
}

// dataQuery is what /api/ds/query makes of one query object: Grafana adds its bookkeeping
// members to the JSON and copies the protocol fields out of it.
func (tg target) dataQuery(dsUID string) backend.DataQuery {
	body := map[string]any{
		"refId":         tg.refID,
		"datasource":    map[string]string{"type": pluginID, "uid": dsUID},
		"intervalMs":    1000,
		"maxDataPoints": tg.maxDataPoints,
	}
	for k, v := range tg.query {
		body[k] = v
	}
	raw, _ := json.Marshal(body)
	return backend.DataQuery{
		RefID:         tg.refID,
		MaxDataPoints: tg.maxDataPoints,
		Interval:      time.Second,
		TimeRange:     backend.TimeRange{From: time.UnixMilli(tg.from).UTC(), To: time.UnixMilli(tg.to).UTC()},
		JSON:          raw,
	}
}

func (h *pluginHost) queryData(ctx context.Context, ds datasource, targets ...target) (*backend.QueryDataResponse, error) {
	req := &backend.QueryDataRequest{
		PluginContext: ds.pluginContext(),
		Headers:       map[string]string{"http_X-Grafana-Org-Id": "1"},
	}
	for _, tg := range targets {
		req.Queries = append(req.Queries, tg.dataQuery(ds.uid))
	}
	resp, err := h.data.QueryData(ctx, backend.ToProto().QueryDataRequest(req))
	if err != nil {
		return nil, err
	}
	// The frames as the SDK's Arrow reader takes them, one IPC file each, before the conversion
	// that Grafana's server runs over the whole answer.
	for refID, r := range resp.Responses {
		if r.Format != pluginv2.DataFrameFormat_ARROW {
			return nil, fmt.Errorf("%s: frames in format %v, not Arrow", refID, r.Format)
		}
		if _, err := data.UnmarshalArrowFrames(r.Frames); err != nil {
			return nil, fmt.Errorf("%s: the SDK's Arrow reader refused a frame: %w", refID, err)
		}
	}
	return backend.FromProto().QueryDataResponse(resp)
}

func (h *pluginHost) checkHealth(ctx context.Context, ds datasource) (*backend.CheckHealthResult, error) {
	resp, err := h.diagnostics.CheckHealth(ctx, &pluginv2.CheckHealthRequest{
		PluginContext: backend.ToProto().PluginContext(ds.pluginContext()),
		Headers:       map[string]string{"http_X-Grafana-Org-Id": "1"},
	})
	if err != nil {
		return nil, err
	}
	return backend.FromProto().CheckHealthResponse(resp), nil
}

// callResource sends one resource call and joins the streamed answer as Grafana's HTTP layer
// does: status and headers from the first message, every body appended.
func (h *pluginHost) callResource(ctx context.Context, ds datasource, method, rest string) (*backend.CallResourceResponse, error) {
	path, _, _ := strings.Cut(rest, "?")
	req := &backend.CallResourceRequest{
		PluginContext: ds.pluginContext(),
		Path:          path,
		Method:        method,
		URL:           rest,
		Headers:       map[string][]string{"Accept": {"application/json"}},
	}
	stream, err := h.resource.CallResource(ctx, backend.ToProto().CallResourceRequest(req))
	if err != nil {
		return nil, err
	}
	var joined *backend.CallResourceResponse
	for {
		msg, err := stream.Recv()
		if errors.Is(err, io.EOF) && joined != nil {
			return joined, nil
		}
		if err != nil {
			return nil, err
		}
		part := backend.FromProto().CallResourceResponse(msg)
		if joined == nil {
			joined = part
		} else {
			joined.Body = append(joined.Body, part.Body...)
		}
	}
}
