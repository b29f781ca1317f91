package conformance

import (
	"encoding/json"
	"math"
	"slices"
	"testing"
	"time"

	"github.com/grafana/grafana-plugin-sdk-go/data"
)

// shape is what the SDK must read for one field: its name and Go-side field type, which carries
// the nullability the Arrow schema declared.
type shape struct {
	name string
	typ  data.FieldType
}

func checkShape(t *testing.T, f *data.Frame, name string, want []shape) {
	t.Helper()
	if f.Name != name {
		t.Errorf("frame name %q, want %q", f.Name, name)
	}
	if len(f.Fields) != len(want) {
		t.Fatalf("frame %q has %d fields, want %d", name, len(f.Fields), len(want))
	}
	for i, w := range want {
		got := f.Fields[i]
		if got.Name != w.name || got.Type() != w.typ {
			t.Errorf("frame %q field %d: %q %s, want %q %s", name, i, got.Name, got.Type(), w.name, w.typ)
		}
	}
	if _, err := f.RowLen(); err != nil {
		t.Errorf("frame %q: %v", name, err)
	}
}

func customOf(t *testing.T, f *data.Frame) map[string]any {
	t.Helper()
	if f.Meta == nil {
		t.Fatalf("frame %q has no metadata", f.Name)
	}
	custom, isMap := f.Meta.Custom.(map[string]any)
	if !isMap {
		t.Fatalf("frame %q: custom metadata %T, want an object", f.Name, f.Meta.Custom)
	}
	return custom
}

func jsonObject(t *testing.T, what, text string) map[string]any {
	t.Helper()
	var v map[string]any
	if err := json.Unmarshal([]byte(text), &v); err != nil {
		t.Fatalf("%s is not a JSON object: %q", what, text)
	}
	return v
}

func jsonArray(t *testing.T, what, text string) []any {
	t.Helper()
	var v []any
	if err := json.Unmarshal([]byte(text), &v); err != nil || v == nil {
		t.Fatalf("%s is not a JSON array: %q", what, text)
	}
	return v
}

func timeAt(f *data.Field, i int) time.Time {
	switch v := f.At(i).(type) {
	case time.Time:
		return v
	case *time.Time:
		if v != nil {
			return *v
		}
	}
	return time.Time{}
}

// ---- metrics -----------------------------------------------------------------------------------

// checkMetricFrames reads series over the seed's hour asked for in 12 points: the store's
// histogram buckets of 5 minutes start on multiples of the step, the first at or before the start.
func checkMetricFrames(t *testing.T, frames data.Frames, metric string, labelKeys []string) {
	t.Helper()
	if len(frames) == 0 {
		t.Fatal("no series")
	}
	identities := map[string]bool{}
	for _, f := range frames {
		checkShape(t, f, metric, []shape{{"Time", data.FieldTypeTime}, {metric, data.FieldTypeFloat64}})
		if f.Meta != nil {
			t.Errorf("series frame carries metadata %+v", f.Meta)
		}
		if f.Fields[0].Labels != nil || f.Fields[0].Config != nil || f.Fields[1].Config != nil {
			t.Error("time field labels or a field configuration on a series frame")
		}
		labels := f.Fields[1].Labels
		for _, k := range labelKeys {
			if labels[k] == "" {
				t.Errorf("series %v lacks label %s", labels, k)
			}
		}
		if vt := labels["lumo.value.type"]; vt != "integer" && vt != "double" {
			t.Errorf("series %v: value type %q", labels, vt)
		}
		id := labels.String()
		if identities[id] {
			t.Errorf("two series with labels %s", id)
		}
		identities[id] = true
		if f.Rows() == 0 {
			t.Errorf("series %s has no points", id)
		}
		for i := range f.Rows() {
			if v := f.Fields[1].At(i).(float64); math.IsNaN(v) || math.IsInf(v, 0) {
				t.Errorf("series %s point %d is %v", id, i, v)
			}
			at := f.Fields[0].At(i).(time.Time)
			if at.Before(time.UnixMilli(logsFrom-5*60_000)) || !at.Before(time.UnixMilli(seedEndMs)) {
				t.Errorf("series %s point %d at %v, outside the range", id, i, at)
			}
			if i > 0 && !at.After(f.Fields[0].At(i-1).(time.Time)) {
				t.Errorf("series %s points out of order at %d", id, i)
			}
		}
	}
}

// ---- logs --------------------------------------------------------------------------------------

var logFields = []shape{
	{"timestamp", data.FieldTypeNullableTime},
	{"body", data.FieldTypeString},
	{"severity", data.FieldTypeString},
	{"id", data.FieldTypeString},
	{"labels", data.FieldTypeString},
	{"traceID", data.FieldTypeString},
	{"spanID", data.FieldTypeString},
}

const moreNotice = "More results are available. Use nextPageToken with the same query to request the next page."

func checkLogsFrame(t *testing.T, frames data.Frames, rows int, more bool) {
	t.Helper()
	if len(frames) != 1 {
		t.Fatalf("%d frames, want one", len(frames))
	}
	f := frames[0]
	checkShape(t, f, "Logs", logFields)
	if f.Rows() != rows {
		t.Errorf("%d log rows, want %d", f.Rows(), rows)
	}
	if f.Meta.PreferredVisualization != data.VisTypeLogs {
		t.Errorf("preferred visualisation %q", f.Meta.PreferredVisualization)
	}
	custom := customOf(t, f)
	if custom["lumoSignal"] != "logs" || custom["completeTrace"] != false || custom["hasMore"] != more {
		t.Errorf("custom metadata %v", custom)
	}
	if fields, _ := custom["lumoJsonFields"].([]any); !slices.Equal(fields, []any{"labels"}) {
		t.Errorf("lumoJsonFields %v", custom["lumoJsonFields"])
	}
	token, _ := custom["nextPageToken"].([]any)
	if more != (len(token) > 0) {
		t.Errorf("nextPageToken %v with hasMore %v", custom["nextPageToken"], more)
	}
	for _, b := range token {
		if n, isNum := b.(float64); !isNum || n != math.Trunc(n) || n < 0 || n > 255 {
			t.Errorf("nextPageToken element %v is not a byte", b)
		}
	}
	wantNotices := []data.Notice(nil)
	if more {
		wantNotices = []data.Notice{{Severity: data.NoticeSeverityWarning, Text: moreNotice}}
	}
	if !slices.Equal(f.Meta.Notices, wantNotices) {
		t.Errorf("notices %+v, want %+v", f.Meta.Notices, wantNotices)
	}
	levels := []string{"trace", "debug", "info", "warn", "error", "critical", "unknown"}
	for i := range f.Rows() {
		ts, isTime := f.Fields[0].ConcreteAt(i)
		if !isTime {
			t.Errorf("row %d: null timestamp", i)
		} else if i > 0 {
			if prev, _ := f.Fields[0].ConcreteAt(i - 1); ts.(time.Time).After(prev.(time.Time)) {
				t.Errorf("row %d is newer than the row before it", i)
			}
		}
		if level := f.Fields[2].At(i).(string); !slices.Contains(levels, level) {
			t.Errorf("row %d: level %q", i, level)
		}
		if f.Fields[3].At(i).(string) == "" {
			t.Errorf("row %d: empty id", i)
		}
		labels := jsonObject(t, "labels", f.Fields[4].At(i).(string))
		for k, v := range labels {
			if _, isText := v.(string); !isText {
				t.Errorf("row %d: label %s is %T, not text", i, k, v)
			}
		}
		if labels["lumo.collector.id"] == nil {
			t.Errorf("row %d: labels without lumo.collector.id: %v", i, labels)
		}
	}
}

// ---- log volume --------------------------------------------------------------------------------

func checkLogVolume(t *testing.T, frames data.Frames) {
	t.Helper()
	if len(frames) != 1 {
		t.Fatalf("%d frames, want one", len(frames))
	}
	f := frames[0]
	checkShape(t, f, "Log volume", []shape{{"Time", data.FieldTypeTime}, {"Log count", data.FieldTypeUint64}})
	if f.Meta != nil || f.Fields[1].Labels != nil {
		t.Errorf("log volume carries metadata %+v or labels %v", f.Meta, f.Fields[1].Labels)
	}
	total := uint64(0)
	for i := range f.Rows() {
		total += f.Fields[1].At(i).(uint64)
	}
	// The seed holds 720 records over its hour; every one lies in the range asked for.
	if total != 720 {
		t.Errorf("log volume counts %d records, want 720", total)
	}
}

// ---- traces ------------------------------------------------------------------------------------

func checkTraceSearch(t *testing.T, frames data.Frames) {
	t.Helper()
	if len(frames) != 1 {
		t.Fatalf("%d frames, want one", len(frames))
	}
	f := frames[0]
	checkShape(t, f, "Traces", []shape{
		{"TraceID", data.FieldTypeString},
		{"FirstSpan", data.FieldTypeNullableTime},
		{"LastSpan", data.FieldTypeNullableTime},
		{"SpanCount", data.FieldTypeUint64},
		{"Services", data.FieldTypeString},
		{"Operations", data.FieldTypeString},
	})
	if f.Meta != nil {
		t.Errorf("trace table carries metadata %+v", f.Meta)
	}
	if f.Rows() == 0 {
		t.Fatal("no traces found")
	}
	for i := range f.Rows() {
		if id := f.Fields[0].At(i).(string); len(id) != 32 {
			t.Errorf("row %d: trace id %q", i, id)
		}
		first, last := timeAt(f.Fields[1], i), timeAt(f.Fields[2], i)
		if first.IsZero() || last.Before(first) {
			t.Errorf("row %d: spans from %v to %v", i, first, last)
		}
		if n := f.Fields[3].At(i).(uint64); n < 3 || n > 8 {
			t.Errorf("row %d: %d spans, the seed makes 3 to 8", i, n)
		}
		if f.Fields[4].At(i).(string) == "" || f.Fields[5].At(i).(string) == "" {
			t.Errorf("row %d: no services or operations", i)
		}
	}
}

var traceFields = []shape{
	{"traceID", data.FieldTypeString},
	{"spanID", data.FieldTypeString},
	{"parentSpanID", data.FieldTypeString},
	{"operationName", data.FieldTypeString},
	{"serviceName", data.FieldTypeString},
	{"serviceNamespace", data.FieldTypeString},
	{"serviceTags", data.FieldTypeString},
	{"startTime", data.FieldTypeFloat64},
	{"duration", data.FieldTypeFloat64},
	{"logs", data.FieldTypeString},
	{"references", data.FieldTypeString},
	{"tags", data.FieldTypeString},
	{"kind", data.FieldTypeString},
	{"statusCode", data.FieldTypeInt32},
	{"statusMessage", data.FieldTypeString},
	{"instrumentationLibraryName", data.FieldTypeString},
	{"instrumentationLibraryVersion", data.FieldTypeString},
	{"traceState", data.FieldTypeString},
}

func checkTrace(t *testing.T, frames data.Frames, traceID string) {
	t.Helper()
	if len(frames) != 1 {
		t.Fatalf("%d frames, want one", len(frames))
	}
	f := frames[0]
	checkShape(t, f, "Trace", traceFields)
	if f.Meta.PreferredVisualization != data.VisTypeTrace {
		t.Errorf("preferred visualisation %q", f.Meta.PreferredVisualization)
	}
	custom := customOf(t, f)
	if custom["lumoSignal"] != "traces" || custom["completeTrace"] != true || custom["hasMore"] != false {
		t.Errorf("custom metadata %v", custom)
	}
	if fields, _ := custom["lumoJsonFields"].([]any); !slices.Equal(fields, []any{"serviceTags", "tags", "logs", "references"}) {
		t.Errorf("lumoJsonFields %v", custom["lumoJsonFields"])
	}
	if len(f.Meta.Notices) != 0 {
		t.Errorf("notices %+v", f.Meta.Notices)
	}
	if f.Rows() < 3 {
		t.Fatalf("%d spans, the seed makes at least 3", f.Rows())
	}
	spans := map[string]bool{}
	roots := 0
	for i := range f.Rows() {
		if f.Fields[0].At(i) != traceID {
			t.Errorf("span %d belongs to %v", i, f.Fields[0].At(i))
		}
		spans[f.Fields[1].At(i).(string)] = true
		if f.Fields[2].At(i).(string) == "" {
			roots++
		}
		if f.Fields[4].At(i).(string) == "" {
			t.Errorf("span %d has no service name", i)
		}
		for _, tags := range []int{6, 11} {
			for _, tag := range jsonArray(t, f.Fields[tags].Name, f.Fields[tags].At(i).(string)) {
				if kv, isObj := tag.(map[string]any); !isObj || kv["key"] == nil {
					t.Errorf("span %d: %s element %v has no key", i, f.Fields[tags].Name, tag)
				}
			}
		}
		jsonArray(t, "logs", f.Fields[9].At(i).(string))
		jsonArray(t, "references", f.Fields[10].At(i).(string))
		if i > 0 && f.Fields[7].At(i).(float64) < f.Fields[7].At(i-1).(float64) {
			t.Errorf("span %d starts before the span above it", i)
		}
		if d := f.Fields[8].At(i).(float64); d < 0 {
			t.Errorf("span %d lasts %v ms", i, d)
		}
		if code := f.Fields[13].At(i).(int32); code < 0 || code > 2 {
			t.Errorf("span %d: status code %d", i, code)
		}
	}
	if roots != 1 {
		t.Errorf("%d root spans, want 1", roots)
	}
	for i := range f.Rows() {
		if parent := f.Fields[2].At(i).(string); parent != "" && !spans[parent] {
			t.Errorf("span %d has a parent %s outside the trace", i, parent)
		}
	}
}
