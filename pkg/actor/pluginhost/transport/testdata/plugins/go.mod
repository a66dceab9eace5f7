module quillnest.test/plugins

go 1.19

require github.com/quillnest/quillnest-plugin-sdk v0.0.0

replace github.com/quillnest/quillnest-plugin-sdk => ../../../../../../quillnest-plugin-sdk
