package conformance

import (
	"context"
	"encoding/json"
	"os"
	"sync"
	"testing"
	"time"

	"github.com/grafana/grafana-plugin-sdk-go/backend"
	"github.com/grafana/grafana-plugin-sdk-go/data"
	"github.com/grafana/grafana-plugin-sdk-go/genproto/pluginv2"
	"google.golang.org/grpc/codes"
	"google.golang.org/grpc/status"
)

const (
	hourMs     = int64(3_600_000)
	logsFrom   = seedEndMs - hourMs
	tracesFrom = seedEndMs - 15*60_000
)

// The queries the demo shows, by the name their answer is kept under; each answers refId A.
var demoTargets = map[string]target{
	"metrics-grouped": {refID: "A", from: logsFrom, to: seedEndMs, maxDataPoints: 12,
		query: map[string]any{"signal": "metrics", "metric": "system.cpu.utilization", "operation": "mean", "groupBy": []string{"service.name"}}},
	"metrics-ungrouped": {refID: "A", from: logsFrom, to: seedEndMs, maxDataPoints: 12,
		query: map[string]any{"signal": "metrics", "metric": "system.memory.usage", "operation": "max"}},
	"logs-page-1": {refID: "A", from: logsFrom, to: seedEndMs, maxDataPoints: 100,
		query: map[string]any{"signal": "logs", "limit": 5}},
	"log-volume": {refID: "A", from: logsFrom, to: seedEndMs, maxDataPoints: 12,
		query: map[string]any{"signal": "logs", "operation": "count"}},
	"trace-search": {refID: "A", from: tracesFrom, to: seedEndMs, maxDataPoints: 100,
		query: map[string]any{"signal": "traces", "limit": 1000}},
}

func callCtx(t *testing.T) context.Context {
	ctx, cancel := context.WithTimeout(context.Background(), 60*time.Second)
	t.Cleanup(cancel)
	return ctx
}

// answers collects the SDK's JSON of every answer, in the form /api/ds/query sends the browser.
type answers struct {
	mu    sync.Mutex
	bytes map[string][]byte
}

func (a *answers) keep(t *testing.T, name string, resp *backend.QueryDataResponse) []byte {
	t.Helper()
	raw, err := json.Marshal(resp)
	if err != nil {
		t.Fatalf("the SDK cannot write %s as JSON: %v", name, err)
	}
	a.mu.Lock()
	defer a.mu.Unlock()
	a.bytes[name] = raw
	return raw
}

func TestThroughGrafanasPluginClient(t *testing.T) {
	store := startEmulator(t, seedEndMs)
	live := startEmulator(t, 0)
	host := startPlugin(t, "LUMO_PROFILE=1", "NO_COLOR=1")
	ds := store.datasource("zemtra-fixed")
	kept := &answers{bytes: map[string][]byte{}}

	run := func(t *testing.T, name string, targets ...target) *backend.QueryDataResponse {
		t.Helper()
		resp, err := host.queryData(callCtx(t), ds, targets...)
		if err != nil {
			t.Fatalf("QueryData: %v", err)
		}
		if len(resp.Responses) != len(targets) {
			t.Fatalf("%d responses for %d targets", len(resp.Responses), len(targets))
		}
		kept.keep(t, name, resp)
		return resp
	}

	var firstPage data.Frames
	var traceID string

	t.Run("metrics grouped", func(t *testing.T) {
		resp := run(t, "metrics-grouped", demoTargets["metrics-grouped"])
		frames := ok(t, resp, "A")
		checkMetricFrames(t, frames, "system.cpu.utilization", []string{"service.name"})
	})
	t.Run("metrics ungrouped", func(t *testing.T) {
		resp := run(t, "metrics-ungrouped", demoTargets["metrics-ungrouped"])
		frames := ok(t, resp, "A")
		checkMetricFrames(t, frames, "system.memory.usage", []string{"resource.host.name", "resource.service.name", "lumo.collector.id"})
	})
	t.Run("log page", func(t *testing.T) {
		resp := run(t, "logs-page-1", demoTargets["logs-page-1"])
		firstPage = ok(t, resp, "A")
		checkLogsFrame(t, firstPage, 5, true)
	})
	t.Run("next log page", func(t *testing.T) {
		if firstPage == nil {
			t.Skip("no first page")
		}
		token := firstPage[0].Meta.Custom.(map[string]any)["nextPageToken"]
		resp := run(t, "logs-page-2", target{refID: "A", from: logsFrom, to: seedEndMs, maxDataPoints: 100,
			query: map[string]any{"signal": "logs", "limit": 5, "pageToken": token}})
		next := ok(t, resp, "A")
		checkLogsFrame(t, next, 5, true)
		seen := map[string]bool{}
		for i := range firstPage[0].Rows() {
			seen[firstPage[0].Fields[3].At(i).(string)] = true
		}
		for i := range next[0].Rows() {
			if id := next[0].Fields[3].At(i).(string); seen[id] {
				t.Errorf("record %s on both pages", id)
			}
		}
		older, _ := next[0].Fields[0].ConcreteAt(0)
		newer, _ := firstPage[0].Fields[0].ConcreteAt(firstPage[0].Rows() - 1)
		if older.(time.Time).After(newer.(time.Time)) {
			t.Errorf("next page starts at %v, after the first page's last record %v", older, newer)
		}
	})
	t.Run("log volume", func(t *testing.T) {
		resp := run(t, "log-volume", demoTargets["log-volume"])
		checkLogVolume(t, ok(t, resp, "A"))
	})
	t.Run("trace search", func(t *testing.T) {
		resp := run(t, "trace-search", demoTargets["trace-search"])
		frames := ok(t, resp, "A")
		checkTraceSearch(t, frames)
		traceID = frames[0].Fields[0].At(0).(string)
	})
	t.Run("trace lookup", func(t *testing.T) {
		if traceID == "" {
			t.Skip("no trace found")
		}
		resp := run(t, "trace", target{refID: "A", from: tracesFrom, to: seedEndMs, maxDataPoints: 100,
			query: map[string]any{"signal": "traces", "traceId": traceID, "limit": 1000}})
		checkTrace(t, ok(t, resp, "A"), traceID)
	})
	t.Run("failing and succeeding targets", func(t *testing.T) {
		resp := run(t, "mixed",
			target{refID: "A", from: logsFrom, to: seedEndMs, maxDataPoints: 100, query: map[string]any{"signal": "logs", "limit": 2}},
			target{refID: "B", from: logsFrom, to: seedEndMs, maxDataPoints: 100, query: map[string]any{"signal": "metrics", "metric": "system.cpu.utilization", "operation": "rate"}},
		)
		checkLogsFrame(t, ok(t, resp, "A"), 2, true)
		failed(t, resp, "B", "", backend.ErrorSourceDownstream)
	})
	t.Run("failures name their source", func(t *testing.T) {
		// The user's query and the store's refusal of the credentials are downstream failures:
		// Grafana counts them apart from the plugin's own in its data-source metrics and alerts.
		long := target{refID: "L", from: logsFrom - 32*24*hourMs, to: seedEndMs, maxDataPoints: 100,
			query: map[string]any{"signal": "logs", "limit": 2}}
		resp, err := host.queryData(callCtx(t), ds, long)
		if err != nil {
			t.Fatalf("QueryData: %v", err)
		}
		failed(t, resp, "L", "query range must be at most 31 days", backend.ErrorSourceDownstream)
		refused := ds
		refused.uid, refused.clientSecret = "zemtra-refused", "not-the-secret"
		resp, err = host.queryData(callCtx(t), refused, target{refID: "S", from: logsFrom, to: seedEndMs,
			maxDataPoints: 100, query: map[string]any{"signal": "logs", "limit": 2}})
		if err != nil {
			t.Fatalf("QueryData: %v", err)
		}
		failed(t, resp, "S", "Zemtra log query failed; check indexed filters, range and permissions",
			backend.ErrorSourceDownstream)
	})
	t.Run("undecodable target", func(t *testing.T) {
		// Refused as a whole call, which Grafana shows as "Failed to query data" for the request.
		_, err := host.queryData(callCtx(t), ds,
			target{refID: "A", from: logsFrom, to: seedEndMs, maxDataPoints: 100, query: map[string]any{"signal": "logs"}},
			target{refID: "B", from: logsFrom, to: seedEndMs, maxDataPoints: 100, query: map[string]any{"signal": "logs", "limit": -1}})
		if status.Code(err) != codes.InvalidArgument {
			t.Errorf("QueryData with an undecodable target: %v, want InvalidArgument", err)
		}
	})
	t.Run("health", func(t *testing.T) {
		res, err := host.checkHealth(callCtx(t), ds)
		if err != nil {
			t.Fatal(err)
		}
		want := &backend.CheckHealthResult{Status: backend.HealthStatusOk,
			Message: "Zemtra metric index is accessible with the configured read-only identity"}
		checkHealthResult(t, res, want)
		bad := ds
		bad.clientSecret = "wrong"
		bad.updated = bad.updated.Add(time.Second)
		res, err = host.checkHealth(callCtx(t), bad)
		if err != nil {
			t.Fatal(err)
		}
		want = &backend.CheckHealthResult{Status: backend.HealthStatusError,
			Message: "Cannot read the Zemtra metric index. Check endpoint, tenant, bucket and Grafana read-only credentials."}
		checkHealthResult(t, res, want)
	})
	t.Run("editor routes", func(t *testing.T) {
		checkRoutes(t, host, live.datasource("zemtra-live"))
	})
	t.Run("collect metrics", func(t *testing.T) {
		resp, err := host.diagnostics.CollectMetrics(callCtx(t), &pluginv2.CollectMetricsRequest{
			PluginContext: backend.ToProto().PluginContext(ds.pluginContext())})
		if err != nil {
			t.Fatal(err)
		}
		res := backend.FromProto().CollectMetricsResponse(resp)
		if len(res.PrometheusMetrics) != 0 {
			t.Errorf("metrics payload %q, want none", res.PrometheusMetrics)
		}
	})
	t.Run("32 calls at once", func(t *testing.T) {
		checkConcurrentCalls(t, host, ds, kept)
	})
	t.Run("answers", func(t *testing.T) {
		checkAnswers(t, kept)
	})
	t.Run("stop", func(t *testing.T) {
		checkStop(t, host)
	})
}

// ok returns the frames of a successful response after the checks every success must pass.
func ok(t *testing.T, resp *backend.QueryDataResponse, refID string) data.Frames {
	t.Helper()
	r, found := resp.Responses[refID]
	if !found {
		t.Fatalf("no response for %s", refID)
	}
	if r.Error != nil {
		t.Fatalf("%s failed: %v (status %d)", refID, r.Error, r.Status)
	}
	if r.Status != backend.StatusOK {
		t.Errorf("%s: status %d, want 200", refID, r.Status)
	}
	for i, f := range r.Frames {
		if f.RefID != refID {
			t.Errorf("%s: frame %d carries refId %q", refID, i, f.RefID)
		}
		if os.Getenv("LUMO_CONFORMANCE_DUMP") != "" {
			table, _ := f.StringTable(-1, 4)
			meta, _ := json.Marshal(f.Meta)
			t.Logf("frame %d meta %s\n%s", i, meta, table)
		}
	}
	return r.Frames
}

func failed(t *testing.T, resp *backend.QueryDataResponse, refID, message string, source backend.ErrorSource) {
	t.Helper()
	r := resp.Responses[refID]
	if r.Error == nil {
		t.Fatalf("%s succeeded, want an error", refID)
	}
	if r.Status != backend.StatusBadGateway {
		t.Errorf("%s: status %d, want 502", refID, r.Status)
	}
	if len(r.Frames) != 0 {
		t.Errorf("%s: %d frames beside the error", refID, len(r.Frames))
	}
	if message != "" && r.Error.Error() != message {
		t.Errorf("%s: error %q, want %q", refID, r.Error, message)
	}
	if r.ErrorSource != source {
		t.Errorf("%s: errorSource %q, want %q", refID, r.ErrorSource, source)
	}
	t.Logf("%s: %v", refID, r.Error)
}

func checkHealthResult(t *testing.T, got, want *backend.CheckHealthResult) {
	t.Helper()
	if got.Status != want.Status || got.Message != want.Message {
		t.Errorf("health %v %q, want %v %q", got.Status, got.Message, want.Status, want.Message)
	}
	if len(got.JSONDetails) != 0 {
		t.Errorf("health details %q, want none", got.JSONDetails)
	}
}
