package main

import (
	"errors"
	"math"
	"time"

	"github.com/grafana/grafana-plugin-sdk-go/data"
)

type storedLog struct {
	SchemaVersion          uint32 `json:"schema_version"`
	Signal                 string `json:"signal"`
	RecordID               string `json:"record_id"`
	CollectorID            string `json:"collector_id"`
	TimestampMs            int64  `json:"timestamp_ms"`
	TimestampNs            string `json:"timestamp_ns"`
	ObservedTimestampNs    string `json:"observed_timestamp_ns"`
	SeverityNumber         int32  `json:"severity_number"`
	SeverityText           string `json:"severity_text"`
	BodyText               string `json:"body_text"`
	Body                   any    `json:"body"`
	TraceID                string `json:"trace_id"`
	SpanID                 string `json:"span_id"`
	Flags                  uint32 `json:"flags"`
	Resource               any    `json:"resource"`
	Scope                  any    `json:"scope"`
	Attributes             any    `json:"attributes"`
	DroppedAttributesCount uint32 `json:"dropped_attributes_count"`
	EventName              string `json:"event_name"`
}

var (
	errLogTimestampRange = errors.New("Log timestamp is outside Grafana's supported range")
	// Grafana's calendar spans the years -262144 to 262143.
	firstInstantMs = time.Date(-262144, 1, 1, 0, 0, 0, 0, time.UTC).UnixMilli()
	lastInstantMs  = time.Date(262144, 1, 1, 0, 0, 0, 0, time.UTC).UnixMilli() - 1
)

func severityLevel(n int32) string {
	switch {
	case n >= 1 && n <= 4:
		return "trace"
	case n >= 5 && n <= 8:
		return "debug"
	case n >= 9 && n <= 12:
		return "info"
	case n >= 13 && n <= 16:
		return "warn"
	case n >= 17 && n <= 20:
		return "error"
	case n >= 21 && n <= 24:
		return "critical"
	}
	return "unknown"
}

func logLabels(log *storedLog) string {
	labels := map[string]string{"lumo.collector.id": log.CollectorID}
	add := func(prefix string, attributes any) {
		if m, ok := attributes.(map[string]any); ok {
			for k, v := range m {
				labels[prefix+k] = labelText(decodeTyped(v))
			}
		}
	}
	add("resource.", member(log.Resource, "attributes"))
	add("scope.", member(log.Scope, "attributes"))
	add("attributes.", log.Attributes)
	return compactJSON(labels)
}

func signalMeta(vis data.VisType, signal string, jsonFields []string, complete bool) *data.FrameMeta {
	return &data.FrameMeta{
		PreferredVisualization: vis,
		Custom: map[string]any{
			"completeTrace":  complete,
			"hasMore":        false,
			"lumoJsonFields": jsonFields,
			"lumoSignal":     signal,
			"nextPageToken":  []int{},
		},
	}
}

// logsJob decodes the page's records, builds the "Logs" frame and writes its Arrow bytes.
func logsJob(records [][]byte) ([]byte, error) {
	frame, err := logsFrame(records)
	if err != nil {
		return nil, err
	}
	return frame.MarshalArrow()
}

func logsFrame(records [][]byte) (*data.Frame, error) {
	logs := make([]storedLog, len(records))
	for i, r := range records {
		if err := decodeRecord(r, &logs[i]); err != nil {
			return nil, err
		}
	}
	n := len(logs)
	timestamps := make([]*time.Time, n)
	bodies := make([]string, n)
	severities := make([]string, n)
	ids := make([]string, n)
	labels := make([]string, n)
	traceIDs := make([]string, n)
	spanIDs := make([]string, n)
	for i := range logs {
		log := &logs[i]
		if log.TimestampMs < firstInstantMs || log.TimestampMs > lastInstantMs {
			return nil, errLogTimestampRange
		}
		if log.TimestampMs >= math.MinInt64/1_000_000 && log.TimestampMs <= math.MaxInt64/1_000_000 {
			t := time.UnixMilli(log.TimestampMs)
			timestamps[i] = &t
		}
		bodies[i] = log.BodyText
		severities[i] = severityLevel(log.SeverityNumber)
		ids[i] = log.RecordID
		labels[i] = logLabels(log)
		traceIDs[i] = log.TraceID
		spanIDs[i] = log.SpanID
	}
	frame := data.NewFrame("Logs",
		data.NewField("timestamp", nil, timestamps),
		data.NewField("body", nil, bodies),
		data.NewField("severity", nil, severities),
		data.NewField("id", nil, ids),
		data.NewField("labels", nil, labels),
		data.NewField("traceID", nil, traceIDs),
		data.NewField("spanID", nil, spanIDs),
	)
	frame.RefID = "A"
	frame.Meta = signalMeta(data.VisTypeLogs, "logs", []string{"labels"}, false)
	return frame, nil
}
