// schemas_gen.go — generated from appdef. DO NOT EDIT.
package main

type Item struct {
	Id string `json:"id"`
	Title string `json:"title"`
	Qty *int32 `json:"qty,omitempty"`
	Price float64 `json:"price"`
	Tags map[string]int32 `json:"tags"`
	Note string `json:"note,omitempty"`
	Blob []byte `json:"blob"`
	Weights []float32 `json:"weights"`
	Grid [][]int32 `json:"grid"`
	Extras map[string][]Item `json:"extras"`
}

type ListItemsRequest struct {
	Query *string `json:"query,omitempty"`
	Limit int64 `json:"limit"`
}

type ListItemsResponse struct {
	Items []Item `json:"items"`
	Total int64 `json:"total"`
}

type ItemRef struct {
	Id string `json:"id"`
}

type Tags = map[string]int32

type ItemList = []Item

type Label = string
