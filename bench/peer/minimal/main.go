// The smallest data source a Go plugin on Grafana's plugin SDK can be, started the way the
// SDK's template does (datasource.Manage). bench/startup compares our start-up time and idle
// memory with it: every Go data source pays at least this much before it does any work.
package main

import (
	"context"
	"os"

	"github.com/grafana/grafana-plugin-sdk-go/backend"
	"github.com/grafana/grafana-plugin-sdk-go/backend/datasource"
	"github.com/grafana/grafana-plugin-sdk-go/backend/instancemgmt"
	"github.com/grafana/grafana-plugin-sdk-go/backend/log"
)

type minimal struct{}

func (minimal) QueryData(context.Context, *backend.QueryDataRequest) (*backend.QueryDataResponse, error) {
	return backend.NewQueryDataResponse(), nil
}

func (minimal) CheckHealth(context.Context, *backend.CheckHealthRequest) (*backend.CheckHealthResult, error) {
	return &backend.CheckHealthResult{Status: backend.HealthStatusOk, Message: "ok"}, nil
}

func newMinimal(context.Context, backend.DataSourceInstanceSettings) (instancemgmt.Instance, error) {
	return minimal{}, nil
}

func main() {
	if err := datasource.Manage("lumo-minimal-datasource", newMinimal, datasource.ManageOpts{}); err != nil {
		log.DefaultLogger.Error(err.Error())
		os.Exit(1)
	}
}
