module github.com/quillnest/quillnest-plugin-sdk

go 1.19
