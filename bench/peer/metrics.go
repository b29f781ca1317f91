package main

import (
	"bytes"
	"encoding/json"
	"errors"
	"fmt"
	"math"
	"math/bits"
	"sort"
	"time"

	"github.com/grafana/grafana-plugin-sdk-go/data"
	"google.golang.org/protobuf/proto"

	v1 "lumo-grafana/bench/peer/zemtrav1"
)

// The metric query the benchmark answers: no group-by, so series are keyed by their series id
// and carry the resource top values.
var metricLabelNames = []string{
	"lumo.metric.unit", "lumo.metric.kind", "lumo.metric.temporality", "lumo.value.type", "lumo.series.id",
}

var resourceLabels = []struct{ child, label string }{
	{"host_name", "resource.host.name"},
	{"service_name", "resource.service.name"},
	{"collector_id", "lumo.collector.id"},
}

const (
	maxSeries = 1000
	maxPoints = 100_000
)

var errGroupingOmitted = errors.New("Metric grouping omitted observations: a requested dimension is missing or the series limit was reached")

type metricPoint struct {
	timeNs uint64
	value  float64
}

type metricSeries struct {
	labels data.Labels
	points []metricPoint
}

func findResult(results []*v1.IndexAggregationResult, name string) (*v1.IndexAggregationResult, error) {
	for _, r := range results {
		if r.GetName() == name {
			return r, nil
		}
	}
	return nil, fmt.Errorf("Zemtra omitted aggregate %s", name)
}

func findBucket(results []*v1.IndexAggregationResult, name string) (*v1.IndexAggregationBucketResult, error) {
	r, err := findResult(results, name)
	if err != nil {
		return nil, err
	}
	b := r.GetBucket()
	if b == nil {
		return nil, fmt.Errorf("Zemtra returned a non-bucket aggregation for %s", name)
	}
	return b, nil
}

// scalar parses a metric result's value; nil when it has none.
func scalar(r *v1.IndexAggregationResult) (any, bool, error) {
	m := r.GetMetric()
	if m == nil {
		return nil, false, fmt.Errorf("Zemtra returned a non-scalar aggregation for %s", r.GetName())
	}
	if m.ValueJson == nil {
		return nil, false, nil
	}
	v, err := parseJSON(m.ValueJson)
	return v, true, err
}

func parseJSON(text []byte) (any, error) {
	dec := json.NewDecoder(bytes.NewReader(text))
	dec.UseNumber()
	var v any
	if err := dec.Decode(&v); err != nil {
		return nil, err
	}
	if dec.More() {
		return nil, errors.New("trailing data after JSON value")
	}
	return v, nil
}

func readMetricSeries(response *v1.QueryIndexResponse) ([]metricSeries, error) {
	results := response.GetAggregationResults()
	matchedResult, err := findResult(results, "matched")
	if err != nil {
		return nil, err
	}
	matchedValue, present, err := scalar(matchedResult)
	if err != nil {
		return nil, err
	}
	var matched uint64
	if n, ok := matchedValue.(json.Number); !present || !ok {
		return nil, errors.New("Zemtra omitted the matching document count")
	} else if err := json.Unmarshal([]byte(n), &matched); err != nil {
		return nil, errors.New("Zemtra omitted the matching document count")
	}
	seriesResult, err := findBucket(results, "series")
	if err != nil {
		return nil, err
	}
	if len(seriesResult.GetNextPageToken()) > 0 {
		return nil, errors.New("Metric series result is incomplete")
	}
	entries := seriesResult.GetEntries()
	if len(entries) > maxSeries {
		return nil, errors.New("Metric query exceeds the series limit")
	}
	if len(entries) == 0 {
		if matched == 0 {
			return nil, nil
		}
		return nil, errGroupingOmitted
	}
	var total uint64
	for _, e := range entries {
		var carry uint64
		total, carry = bits.Add64(total, e.GetDocumentCount(), 0)
		if carry != 0 {
			return nil, errors.New("Metric document count overflow")
		}
	}
	if total != matched {
		return nil, errGroupingOmitted
	}
	out := make([]metricSeries, 0, len(entries))
	points := 0
	for _, e := range entries {
		s, err := readSeries(e)
		if err != nil {
			return nil, err
		}
		points += len(s.points)
		if points > maxPoints {
			return nil, errors.New("Metric query exceeds the point limit")
		}
		out = append(out, s)
	}
	return out, nil
}

func readSeries(e *v1.IndexAggregationEntry) (metricSeries, error) {
	s := metricSeries{labels: data.Labels{}}
	keys := e.GetKeyJson()
	if len(keys) != len(metricLabelNames) {
		return s, errors.New("Unexpected metric group key shape")
	}
	for i, k := range keys {
		v, err := parseJSON(k)
		if err != nil {
			return s, errors.New("Invalid metric group key")
		}
		s.labels[metricLabelNames[i]] = labelText(v)
	}
	valueType := s.labels["lumo.value.type"]
	if valueType != "integer" && valueType != "double" {
		return s, fmt.Errorf("Native scalar aggregation cannot evaluate metric value type %s", valueType)
	}
	children := e.GetChildren()
	for _, r := range resourceLabels {
		child, err := findResult(children, r.child)
		if err != nil {
			return s, err
		}
		if m := child.GetMetric(); m != nil && len(m.GetTopValues()) > 0 {
			v, err := parseJSON(m.GetTopValues()[0].GetValueJson())
			if err != nil {
				return s, err
			}
			s.labels[r.label] = labelText(v)
		}
	}
	timeResult, err := findBucket(children, "time")
	if err != nil {
		return s, err
	}
	if len(timeResult.GetNextPageToken()) > 0 {
		return s, errors.New("Metric time buckets are incomplete")
	}
	buckets := timeResult.GetEntries()
	s.points = make([]metricPoint, 0, len(buckets))
	seen := make(map[uint64]struct{}, len(buckets))
	for _, b := range buckets {
		if len(b.GetKeyJson()) != 1 {
			return s, errors.New("Unexpected metric time bucket key")
		}
		var ms uint64
		if err := json.Unmarshal(b.GetKeyJson()[0], &ms); err != nil {
			return s, err
		}
		hi, ns := bits.Mul64(ms, 1_000_000)
		if hi != 0 {
			return s, errors.New("Metric time overflow")
		}
		if _, dup := seen[ns]; dup {
			return s, errors.New("Duplicate native metric time bucket")
		}
		seen[ns] = struct{}{}
		valueResult, err := findResult(b.GetChildren(), valueType)
		if err != nil {
			return s, err
		}
		if m := valueResult.GetMetric(); m != nil && m.GetContributingCount() != b.GetDocumentCount() {
			return s, errors.New("Native numeric aggregation encountered non-finite or missing metric values")
		}
		v, present, err := scalar(valueResult)
		if err != nil {
			return s, err
		}
		if !present {
			return s, errors.New("Zemtra omitted a scalar metric aggregate")
		}
		n, ok := v.(json.Number)
		if !ok {
			return s, errors.New("Zemtra metric aggregate is not numeric")
		}
		f, err := n.Float64()
		if err != nil || math.IsNaN(f) || math.IsInf(f, 0) {
			return s, errors.New("Non-finite metric aggregate")
		}
		s.points = append(s.points, metricPoint{timeNs: ns, value: f})
	}
	sort.Slice(s.points, func(i, j int) bool { return s.points[i].timeNs < s.points[j].timeNs })
	return s, nil
}

func metricFrames(series []metricSeries, metric string) data.Frames {
	frames := make(data.Frames, 0, len(series))
	for _, s := range series {
		times := make([]time.Time, len(s.points))
		values := make([]float64, len(s.points))
		for i, p := range s.points {
			times[i] = time.Unix(0, int64(p.timeNs))
			values[i] = p.value
		}
		frame := data.NewFrame(metric,
			data.NewField("Time", nil, times),
			data.NewField(metric, s.labels, values),
		)
		frame.RefID = "A"
		frames = append(frames, frame)
	}
	return frames
}

const benchMetric = "system.cpu.utilization"

func metricFramesOf(answer []byte) (data.Frames, error) {
	var response v1.QueryIndexResponse
	if err := proto.Unmarshal(answer, &response); err != nil {
		return nil, err
	}
	series, err := readMetricSeries(&response)
	if err != nil {
		return nil, err
	}
	return metricFrames(series, benchMetric), nil
}

// metricJob decodes the answer, reads its series and writes one Arrow file per series.
func metricJob(answer []byte) ([][]byte, error) {
	frames, err := metricFramesOf(answer)
	if err != nil {
		return nil, err
	}
	return frames.MarshalArrow()
}
